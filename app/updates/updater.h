// The updater of this process: the state windows show, the check thread "updates" (30 s after
// start, then every 6 hours or when woken), the download ahead, and the install thread
// "update-install".
//
// Threads: the check thread runs its loop and the settle task on a current-thread runtime of its
// own; each install runs on a thread of its own; the runtime's threads call the `Updater`
// methods. The state is only copied out or replaced whole under its mutex, and `changed` is
// called with no lock held. `busy` (test-and-set) lets one download or install run at a time.
// The shared parts live as long as the longest holder: the check thread never ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ipc/records.h"
#include "app/runtime/diagnostics/updating.h"
#include "core/async/sync.h"
#include "core/update.h"
#include "core/update/install.h"

namespace asio {
class io_context;
}

namespace marrowvane_core::http {
class HttpClient;
}

namespace marrowvane::updates {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;

inline constexpr std::string_view kTarget = "marrowvane::updates";
inline constexpr std::string_view kRunningVersion = MARROWVANE_VERSION;

// What the updater's threads share.
struct Parts {
  // Absent without a cache folder: nothing is downloaded then.
  std::optional<fs::path> download_folder;
  std::optional<std::string> attempted;
  mc::update::StartMode start_mode;
  std::mutex state_mutex;
  ipc::State state;
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> installs{0};
  std::atomic<bool> quitting{false};
  std::atomic<bool> install_by_itself{false};
  // Tells the windows; quits for an installed update when due. Any thread, no lock held.
  std::function<void()> changed = [] {};
  mc::async::Notify wake;

  // Set by the start; tests shorten the waits and give their own client and installer.
  std::chrono::milliseconds first_check{30'000};
  std::chrono::milliseconds between_checks{21'600'000};
  std::chrono::milliseconds settle_after{60'000};
  std::function<std::shared_ptr<mc::http::HttpClient>()> client;
  std::function<mc::Status(const fs::path&, const mc::update::Artifact&, const mc::update::StartMode&)> install =
      &mc::update::check_and_apply;
  std::function<std::optional<std::string>()> can_replace = &mc::update::platform::can_replace_itself;
  std::function<void()> settled = &mc::update::settled;
};

// A copy of the state.
ipc::State state_of(Parts& p);
// Replaces the state whole, then calls `changed`.
void publish(Parts& p, ipc::State state);

// One check: the offer, nothing newer, or why the check failed.
mc::async::Task<mc::Result<std::optional<mc::update::Available>>> check_once(std::shared_ptr<Parts> p);
// Acts on one check's result: shows the offer, downloading it ahead when allowed.
mc::async::Task<void> act_on(std::shared_ptr<Parts> p, mc::Result<std::optional<mc::update::Available>> result,
                             uint64_t installs_before);
// A current-thread runtime for the checks or one install's download, its event queue open;
// none, with the warning "no runtime for update checks", when the system gives none (no
// descriptors left).
std::unique_ptr<asio::io_context> update_runtime();
// The check loop; never ends.
mc::async::Task<void> check_for_update(std::shared_ptr<Parts> p);
// Starts the thread "updates"; false when it could not be started (logged).
bool start_checks(std::shared_ptr<Parts> p);

// Starts "update-install" unless a download or install runs; `file` when it is already here.
void spawn_install(std::shared_ptr<Parts> p, mc::update::Available offer, std::optional<fs::path> file);
// The install thread's body.
void download_and_install(std::shared_ptr<Parts> p, mc::update::Available offer, std::optional<fs::path> file);

// The `Updater` the runtime holds.
class LiveUpdater final : public runtime::updating::Updater {
 public:
  explicit LiveUpdater(std::shared_ptr<Parts> parts) : p_(std::move(parts)) {}
  void set_auto_install(bool on) override { p_->install_by_itself = on; }
  std::optional<runtime::updating::ReadyUpdate> ready() const override;
  void spawn_install(runtime::updating::ReadyUpdate update) override;
  std::optional<ipc::State> state() const override { return state_of(*p_); }
  void install(const std::string& version) override;
  void wake() override { p_->wake.notify_one(); }
  bool quitting() const override { return p_->quitting.load(); }
  const std::shared_ptr<Parts>& parts() const { return p_; }

 private:
  std::shared_ptr<Parts> p_;
};

// The start state: the demo offer when MARROWVANE_UPDATE_DEMO is set, else Current.
ipc::State initial_state(const std::optional<std::string>& demo, const std::function<std::optional<std::string>()>& can_replace);
// The marker's version when it names one newer than this (kept), else none (the file goes).
std::optional<std::string> read_attempt_marker(const std::optional<fs::path>& config_dir);

}  // namespace marrowvane::updates
