// This computer's own facts that depend on the settings, the status or the system, kept in
// the shared device record and handed to the engine, one engine step each.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

void push_local_internet(SharedState& s);
void push_local_clipboard_off(SharedState& s);
// Mirroring, relayed mirrors, extending and privacy; then the loop is asked to stop or
// re-decide outgoing streams.
void push_local_screen_state(SharedState& s);
void push_nearby(SharedState& s);
// These screens, with the engine's shape for them, into this computer's description.
void store_local_monitors(SharedState& s, std::vector<marrowvane_core::device::Monitor> monitors);
void refresh_local_monitors(SharedState& s);

// The computers sighted nearby that may be offered for pairing, in id order: not paired,
// blocked, never to be nudged, asked already, nor this computer.
std::vector<mc::engine::NearbyComputer> nearby_candidates(const ipc::Status& status, const mc::config::Config& config,
                                                          const std::set<std::string>& pending);

}  // namespace marrowvane::runtime
