// Where a peer's message goes: to the service that owns it, to a status entry kept here, or to
// the engine.
#pragma once

#include <functional>

#include "app/runtime/state.h"

namespace marrowvane::runtime {

enum class Route : uint8_t { Service, Here, EngineInput, Engine };

// The route of a message kind.
Route route_of(mc::protocol::Message::Kind kind);
// Handles one message from a connected computer; whether the view is to be marked.
bool route_peer_message(SharedState& s, const std::string& from, mc::protocol::Message& message);
// Handles a pointer move from a connected computer on the calling thread: the engine's step and,
// when all it asks is to move the pointer here, the injection. Whatever else follows from it
// (a crossing, the pointer hooks, messages) is given back to run in turn on the runtime's thread.
std::function<void()> move_at_once(const State& s, const std::string& from, mc::protocol::Message& message);

}  // namespace marrowvane::runtime
