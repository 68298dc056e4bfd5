// Building the core's shared state and starting the runtime thread and the platform's watchers.
#pragma once

#include <memory>
#include <thread>

#include "app/runtime/state.h"
#include "core/identity.h"

namespace marrowvane::runtime {

// The product's version as peers and the history see it.
inline constexpr std::string_view kAppVersion = "0.1.13";

class RuntimeStop;

// The running core: its shared state and the runtime thread. `stop` ends the thread's task
// runtime and waits for the thread; every way out of the program calls it (the destructor
// too), so that no thread of the core runs while the process takes its statics down.
class RunningCore {
 public:
  RunningCore(State state, std::shared_ptr<RuntimeStop> stop, std::thread thread);
  RunningCore(RunningCore&&) = default;
  RunningCore& operator=(RunningCore&&) = delete;
  ~RunningCore() { stop(); }

  const State& state() const { return state_; }
  // Stops the runtime thread and joins it. From any thread but the runtime thread, and from one
  // thread at a time; the later calls do nothing.
  void stop();

 private:
  State state_;
  std::shared_ptr<RuntimeStop> stop_;
  std::thread thread_;
};

// What loading this computer's key gave when the settings loaded it, handed on so that the key is
// loaded once per start; none when the settings did not load it.
using LoadedIdentity = std::optional<mc::Result<mc::identity::Identity>>;

// Builds the shared state from the settings and the platform, starts "marrowvane-runtime",
// installs the watchers and starts input capture (unless MARROWVANE_NO_CAPTURE is set, to any
// value). `with_window`: a window runs in this process.
RunningCore start_runtime(mc::config::Config config, std::shared_ptr<marrowvane_platform::Platform> platform,
                          bool with_window, LoadedIdentity identity = std::nullopt);

// The parts of start_runtime that need no thread: the record, with the receiving end of its
// command channel.
std::pair<State, mc::async::Receiver<RuntimeCommand>> build_state(mc::config::Config config,
                                                                  std::shared_ptr<marrowvane_platform::Platform> platform,
                                                                  bool with_window, LoadedIdentity identity = std::nullopt);

}  // namespace marrowvane::runtime
