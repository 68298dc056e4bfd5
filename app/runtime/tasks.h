// Small tasks of the loop's services: a link test to one computer and the ring of this one.
#pragma once

#include <memory>
#include <string>

#include "app/runtime/state.h"
#include "core/probe.h"

namespace marrowvane::runtime {

inline constexpr auto kRingBeepEvery = std::chrono::milliseconds(1200);

// One link test to that computer; its stages go to the status as they come.
mc::async::Task<void> link_test_task(State s, std::string id);
// Stores one stage of a link test as that computer's latest and marks the view changed.
void publish_link_test(SharedState& s, const std::string& id, mc::probe::LinkTest test);
// Beeps every 1.2 s while ring `number` is the latest and its end lies ahead; then ends it.
mc::async::Task<void> ring_task(std::weak_ptr<SharedState> s, uint64_t number);
// Starts `ring_task` on the runtime thread; false when the runtime does not run.
bool start_ring_task(SharedState& s, uint64_t number);

}  // namespace marrowvane::runtime
