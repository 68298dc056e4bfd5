// This computer's paths (its links to every connected computer and its roles), kept in the
// status beside those the peers report and shared with the peers when they change in a way
// that matters.
#pragma once

#include <optional>
#include <string>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

// One pass: credits the uses going on (pointer, screens, internet, new port-forward
// connections) to the open sessions of the usage history, publishing it when it changed; then
// builds the paths, stores them when they changed and shares them. With a peer that just
// connected and nothing changed, that peer alone is sent them.
void note_usage_and_paths(SharedState& s, const std::optional<std::string>& peer);
// Whether the change from `old` to `now` is worth sharing: any field but the round trips, a
// round trip gained or lost, or one moved by at least max(5, old / 5) ms.
bool paths_differ(const mc::protocol::Paths& old, const mc::protocol::Paths& now);
// This computer's paths as they stand.
mc::protocol::Paths own_paths(SharedState& s);

}  // namespace marrowvane::runtime
