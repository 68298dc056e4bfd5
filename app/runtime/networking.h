// The networking start: the peer-to-peer endpoint, taken once by the loop's first run.
#pragma once

#include <vector>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// Starts the endpoint task with the kit's parameters; gives the tasks it started, which end
// with the loop. It reports through the network events: Listening with the port, or
// NetworkFailed "cannot start networking: …".
std::vector<mc::async::TaskHandle> start_networking(SharedState& s, const mc::async::Executor& ex, StartKit kit);

}  // namespace marrowvane::runtime
