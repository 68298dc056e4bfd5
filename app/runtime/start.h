// Building the core's shared state and starting the runtime thread and the platform's watchers.
#pragma once

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// The product's version as peers and the history see it.
inline constexpr std::string_view kAppVersion = "0.1.13";

// Builds the shared state from the settings and the platform, starts "marrowvane-runtime",
// installs the watchers and starts input capture (unless MARROWVANE_NO_CAPTURE is set, to any
// value). `with_window`: a window runs in this process.
State start_runtime(mc::config::Config config, std::shared_ptr<marrowvane_platform::Platform> platform,
                    bool with_window);

// The parts of start_runtime that need no thread: the record, with the receiving end of its
// command channel.
std::pair<State, mc::async::Receiver<RuntimeCommand>> build_state(mc::config::Config config,
                                                                  std::shared_ptr<marrowvane_platform::Platform> platform,
                                                                  bool with_window);

}  // namespace marrowvane::runtime
