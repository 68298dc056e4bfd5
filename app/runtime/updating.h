// Updates as the runtime meets them: the updater's part of the shared state, and the idle
// install that the housekeeping pass starts once nobody has used the program for a while.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/ipc/records.h"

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
};

// How long nobody must have used the program before a downloaded update is installed.
inline constexpr auto kIdleBeforeInstall = std::chrono::seconds(300);

// The housekeeping's idle install: hands the `install_updates` setting to the updater, keeps
// the time since the program was last in use, and installs a ready update after 300 whole
// idle seconds.
void install_when_idle(SharedState& s);

}  // namespace updating
}  // namespace marrowvane::runtime
