// The runtime's calls into its peer services and actions (pairing, rings, notes from phones,
// window lists, secure input, the Control key policy, taking on settings read again). Each is
// a hook here that does the least that keeps the runtime whole; the services fill them in.
#pragma once

#include <optional>
#include <string>

#include "core/protocol/message.h"

namespace marrowvane::runtime {

struct SharedState;

// Tells the driven computer whether secure keyboard input is on here, when that changed.
void check_secure_input(SharedState& s);
// The Control key policy for the application now in front.
void control_key_policy(SharedState& s, const std::optional<std::string>& front_app);
// Takes on config.json again while it is guarded after failing to read at start.
void reread_config(SharedState& s);
// A computer rings this one.
void on_ring(SharedState& s, const std::string& from);
// Ends a ring of this computer.
void stop_ringing(SharedState& s);
// Peer messages of the services (notes, window lists, updates, wake, laser, privacy...):
// whether the message was one of theirs.
bool on_service_message(SharedState& s, const std::string& from, marrowvane_core::protocol::Message& message);

// Records what is in use with each computer and sends this computer's paths to that computer,
// or to every connected one.
void publish_paths(SharedState& s, const std::optional<std::string>& to);
// The nearby computers that may be offered at a screen edge, handed to the engine when changed.
void push_nearby(SharedState& s);

namespace pairing {
void request_pairing(SharedState& s, const std::string& id);
// Brings the settings' trust lists in line with the network's and saves them.
void save_forgotten(SharedState& s);
}  // namespace pairing

}  // namespace marrowvane::runtime
