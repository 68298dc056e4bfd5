// Where a peer's message goes: to the service that owns it, to a status entry kept here, or to
// the engine.
#pragma once

#include "app/runtime/state.h"

namespace marrowvane::runtime {

enum class Route : uint8_t { Service, Here, EngineInput, Engine };

// The route of a message kind.
Route route_of(mc::protocol::Message::Kind kind);
// Handles one message from a connected computer; whether the view is to be marked.
bool route_peer_message(SharedState& s, const std::string& from, mc::protocol::Message& message);

}  // namespace marrowvane::runtime
