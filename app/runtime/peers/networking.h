// The networking start: the peer-to-peer endpoint, taken once by the loop's first run.
#pragma once

#include <vector>

#include "app/runtime/state.h"
#include "core/probe.h"

namespace marrowvane::runtime {

// Starts the endpoint task with the kit's parameters; gives the tasks it started, which end
// with the loop. It reports through the network events: Listening with the port, or
// NetworkFailed "cannot start networking: …".
std::vector<mc::async::TaskHandle> start_networking(SharedState& s, const mc::async::Executor& ex, StartKit kit);

// Runs a link test on the session with that computer, handing each stage to `publish`; gives the
// final result, or none when no test could be run on this build's endpoint.
mc::async::Task<std::optional<mc::probe::LinkTest>> run_link_test(SharedState& s, const std::string& id,
                                                                  std::function<void(mc::probe::LinkTest)> publish);

}  // namespace marrowvane::runtime
