// Updates as the runtime meets them: the updater's part of the shared state, and the idle
// install that the housekeeping pass starts once nobody has used the program for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ipc/records.h"
#include "core/update/install.h"

namespace marrowvane::runtime {

struct SharedState;

namespace updating {

// A downloaded update waiting to be installed.
struct ReadyUpdate {
  std::string version;
  bool operator==(const ReadyUpdate&) const = default;
};

// The updater, as the update service provides it. The record holds none where this copy of
// the program cannot replace itself.
class Updater {
 public:
  virtual ~Updater() = default;
  // The flag, shared with the updater's threads, that lets it install by itself.
  virtual void set_auto_install(bool on) = 0;
  // The update waiting to be installed, when the updater is ready with one.
  virtual std::optional<ReadyUpdate> ready() const = 0;
  // Starts installing that update; its failures are the updater's to report.
  virtual void spawn_install(ReadyUpdate update) = 0;
  // Its state as windows show it, once it has been started; none before.
  virtual std::optional<ipc::State> state() const { return std::nullopt; }
  // A window's InstallUpdate: installs that version when it is what is on offer.
  virtual void install(const std::string& /*version*/) {}
  // Looks for an update now instead of at the next check.
  virtual void wake() {}
  // An update is installed and the process quits for it.
  virtual bool quitting() const { return false; }
};

// The runtime's slot for the one updater: set once, after the runtime started, and read from
// any thread without a lock.
class UpdaterSlot {
 public:
  // Whether this call set it; a set slot keeps its updater.
  bool set(std::shared_ptr<Updater> updater) {
    std::lock_guard g(mutex_);
    if (set_.load()) return false;
    updater_ = std::move(updater);
    set_.store(true, std::memory_order_release);
    return true;
  }
  UpdaterSlot& operator=(std::shared_ptr<Updater> updater) {
    set(std::move(updater));
    return *this;
  }
  Updater* get() const { return set_.load(std::memory_order_acquire) ? updater_.get() : nullptr; }
  explicit operator bool() const { return get() != nullptr; }
  Updater* operator->() const { return get(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::shared_ptr<Updater> updater_;
};

// How long nobody must have used the program before a downloaded update is installed.
inline constexpr auto kIdleBeforeInstall = std::chrono::seconds(300);

// The housekeeping's idle install: hands the `install_updates` setting to the updater, keeps
// the time since the program was last in use, and installs a ready update after 300 whole
// idle seconds.
void install_when_idle(SharedState& s);

// Starts this process's updater once, after the runtime started; all trouble is logged.
void start_updater(const std::shared_ptr<SharedState>& s, marrowvane_core::update::StartMode mode);
// A window's InstallUpdate.
void install_update(SharedState& s, const std::string& version);
// The updater's `changed`: redraws the windows, and starts the quit once an update is installed
// in a process without a window of its own. Any thread, any number of times.
void quit_for_update(const std::weak_ptr<SharedState>& weak);
// The quit thread's body: waits at most 3 s for windows of other processes, runs the shutdown
// steps and ends the process with status 0.
[[noreturn]] void wait_and_quit(std::shared_ptr<SharedState> s);

}  // namespace updating
}  // namespace marrowvane::runtime
