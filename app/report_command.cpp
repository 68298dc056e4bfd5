#include "app/report_command.h"

#include <cstdio>

#include "app/runtime/diagnostics/diagnostics.h"
#include "app/runtime/start.h"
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

int report_command(const std::optional<std::string>& path) {
  uint64_t now_ms = marrowvane_core::clock::wall_ms();
  marrowvane_core::report::Contents c;
  c.words = "Written with --report, from the files on disk.";
  json::Value env = json::Value::object();
  env.set("version", json::Value(runtime::kAppVersion));
  env.set("started_as", json::Value("report"));
  env.set("system", runtime::system_facts(marrowvane_platform::linux_::facts::system()));
  c.environment = std::move(env);
  auto written = [&]() -> marrowvane_core::Result<std::filesystem::path> {
    auto bytes = marrowvane_core::report::build(c, Config::dir(), Config::cache_dir(), now_ms);
    if (!bytes) return marrowvane_core::fail(bytes.error());
    if (path) {
      // The report holds the logs: the user's alone, as the copy in Downloads is.
      if (auto st = marrowvane_core::files::write_atomic(*path, *bytes, mode_t{0600}); !st)
        return marrowvane_core::fail(st.error());
      return std::filesystem::path(*path);
    }
    auto folder = Config::received_dir();
    if (!folder) return marrowvane_core::fail("there is no Downloads folder");
    return marrowvane_core::report::save(*bytes, *folder, now_ms);
  }();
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
