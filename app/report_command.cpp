#include "app/report_command.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "app/runtime/diagnostics/diagnostics.h"
#include "app/runtime/start.h"
#include "app/signals.h"
#include "core/http/http.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/report/archive.h"
#include "platform/linux/facts.h"

namespace marrowvane {

namespace log = marrowvane_core::log;
namespace json = marrowvane_core::json;
using marrowvane_core::config::Config;

namespace {

// How long a stop waits for a write under way to finish or be undone: longer only on a disk
// that does not answer, which no wait here would outlast.
constexpr auto kStopBound = std::chrono::seconds(10);

// Settles, between the stop thread and the writer, whether a report goes into place: a stop
// before the commit has the writer take away what it made, one after leaves the report whole.
// The writer calls begin() before its first change on disk, commit() just before the report
// takes its name and finish() when it is done either way; the stop thread calls stop().
class StopGate {
 public:
  // Before begin(): nothing is on disk, and the process ends at once with code 1. While the
  // report is written: the writer undoes it and ends the run with code 1; this waits for that
  // (bounded). After commit(): the report stands and the run ends as it would have.
  void stop() {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::Committed || phase_ == Phase::Done) return;
    log::info("marrowvane", "stopping");
    if (phase_ == Phase::Preparing) std::_Exit(1);
    stopped_ = true;
    if (!finished_.wait_for(lock, kStopBound, [this] { return phase_ == Phase::Done; })) {
      log::error("marrowvane", "the report was still being written {} s after the stop; ending without waiting for it",
                 kStopBound.count());
      std::_Exit(1);
    }
  }

  void begin() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Writing;
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  // Fails when a stop came first; after it succeeded, a stop no longer calls the report off.
  marrowvane_core::Status commit() {
    std::lock_guard lock(mutex_);
    if (stopped_) return marrowvane_core::fail("stopped before it was complete");
    phase_ = Phase::Committed;
    return {};
  }

  void finish() {
    std::lock_guard lock(mutex_);
    phase_ = Phase::Done;
    finished_.notify_all();
  }

 private:
  enum class Phase { Preparing, Writing, Committed, Done };
  std::mutex mutex_;
  std::condition_variable finished_;
  Phase phase_ = Phase::Preparing;
  bool stopped_ = false;
};

}  // namespace

int report_command(const std::optional<std::string>& path) {
  // Shared with the stop thread, which may still hold it while this run ends.
  auto gate = std::make_shared<StopGate>();
  wait_for_ctrl_c([gate] { gate->stop(); });

  uint64_t now_ms = marrowvane_core::clock::wall_ms();
  marrowvane_core::report::Contents c;
  c.words = "Written with --report, from the files on disk.";
  json::Value env = json::Value::object();
  env.set("version", json::Value(runtime::kAppVersion));
  env.set("started_as", json::Value("report"));
  env.set("system", runtime::system_facts(marrowvane_platform::linux_::facts::system()));
  c.environment = std::move(env);
  std::vector<std::filesystem::path> made;
  auto written = [&]() -> marrowvane_core::Result<std::filesystem::path> {
    auto bytes = marrowvane_core::report::build(c, Config::dir(), Config::cache_dir(), now_ms);
    if (!bytes) return marrowvane_core::fail(bytes.error());
    const std::optional<std::filesystem::path> folder =
        path ? std::optional(std::filesystem::path(*path).parent_path()) : Config::received_dir();
    if (!folder) return marrowvane_core::fail("there is no Downloads folder");
    gate->begin();
    // Folders made here go again when the report is called off; one that cannot be made fails
    // the write below, in its words.
    if (!folder->empty()) static_cast<void>(marrowvane_core::files::make_folders(*folder, made));
    if (gate->stopped()) return marrowvane_core::fail("stopped before it was complete");
    auto commit = [&gate] { return gate->commit(); };
    if (path) {
      // The report holds the logs: the user's alone, as the copy in Downloads is.
      marrowvane_core::files::WriteOptions options;
      options.mode = 0600;
      options.before_rename = commit;
      if (auto st = marrowvane_core::files::write_atomic(*path, *bytes, options); !st)
        return marrowvane_core::fail(st.error());
      return std::filesystem::path(*path);
    }
    return marrowvane_core::report::save(*bytes, *folder, now_ms, commit);
  }();
  // The temporary file went with the failed write; what else this run made goes with it.
  if (!written && gate->stopped()) marrowvane_core::files::remove_made_folders(made);
  gate->finish();
  if (!written) {
    log::error("marrowvane", "could not write a report: {:#}", written.error());
    return 1;
  }
  log::info("marrowvane", "report written to {}", written->string());
  std::printf("%s\n", written->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace marrowvane
