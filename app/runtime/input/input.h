// Local input on the capture thread, and the platform watchers that turn platform events into
// commands for the loop.
#pragma once

#include <memory>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// One engine step for the event; the engine's verdict, unchanged.
mc::engine::Verdict on_local_input(SharedState& s, const mc::engine::LocalInput& input);

// The handlers given to the platform: input holds the record, the power watcher only a weak
// reference (the session's end runs the shutdown steps on the watcher's thread), the others
// only senders.
marrowvane_platform::InputHandler input_handler(const State& s);
marrowvane_platform::PowerHandler power_handler(const State& s);
marrowvane_platform::FrontAppHandler front_app_handler(const SharedState& s);
marrowvane_platform::Callback displays_handler(const SharedState& s);

}  // namespace marrowvane::runtime
