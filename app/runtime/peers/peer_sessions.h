// A computer's session coming up, and its path changing while it lasts; its session ending, and
// the computer no longer paired. A family of two sources: peer_connected.cpp (the coming and the
// path) and peer_gone.cpp (the going and the unpairing).
#pragma once

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// A computer's coming is announced only once the run has settled, so a start does not list
// every computer that was already there.
inline constexpr auto kSettling = std::chrono::seconds(45);

void peer_connected(SharedState& s, marrowvane_net::NetEvent::Connected& e);
void path_changed(SharedState& s, const marrowvane_net::NetEvent::PathChanged& e);
// Whether the event was about a computer this one knew as connected.
bool peer_disconnected(SharedState& s, const marrowvane_net::NetEvent::Disconnected& e);
void peer_unpaired(SharedState& s, const std::string& id);

}  // namespace marrowvane::runtime
