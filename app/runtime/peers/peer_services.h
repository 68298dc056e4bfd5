// The runtime's peer services and actions (pairing, rings and wake-ups, notes from phones,
// window lists, secure input, the Control key policy, taking on settings read again) as the
// loop, the effects and the requests call them.
//
// The peer services family, declared here: front_app.cpp (secure input, the Control key
// policy), reread.cpp (config.json read again), ring_wake.cpp (rings and wake-ups),
// peer_messages.cpp (single messages and the services' dispatch) and pairing.cpp (`pairing`).
// `publish_paths` and `push_nearby` are defined with their modules (paths.cpp, pushes.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/protocol/message.h"

namespace marrowvane_net {
enum class Answer : uint8_t;
}

namespace marrowvane::runtime {

struct SharedState;

// Tells the driven computer whether secure keyboard input is on here, when that changed.
void check_secure_input(SharedState& s);
// The Control key policy for the application now in front.
void control_key_policy(SharedState& s, const std::optional<std::string>& front_app);
// Takes on config.json again while it is guarded after failing to read at start.
void reread_config(SharedState& s);

// A computer rings this one, or stops ringing it.
void on_ring(SharedState& s, const std::string& from, bool on);
// Ends a ring of this computer.
void stop_ringing(SharedState& s);
// One tick of the ring of that generation: a beep, or the end of the ring; whether it goes on.
bool ring_tick(SharedState& s, uint64_t generation);
// Wakes a computer: packets from here when its wake data is known, and every other connected
// computer asked to send them too.
void send_wake(SharedState& s, const std::string& target);

// Single peer messages with handlers of their own.
void on_check_for_update(SharedState& s, const std::string& from);
void on_wake_request(SharedState& s, const std::string& from, const std::string& target);
void on_input_refused(SharedState& s, const std::string& from, const std::string& reason);
void on_privacy_state(SharedState& s, const std::string& from, bool on, const std::optional<std::string>& reason);
void laser_from_peer(SharedState& s, const std::string& from, bool on, double x, double y);
// The peer left this computer or its session ended: its laser dot goes with it.
void hide_laser_of(SharedState& s, const std::string& peer);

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
void cancel_pending(SharedState& s, const std::string& id);
void answer_request(SharedState& s, const std::string& id, marrowvane_net::Answer answer);
void undo_forgetting(SharedState& s, const std::string& id);
// Here, or everywhere: for a computer on the account it is taken off the account first.
void unpair_request(SharedState& s, const std::string& id, bool everywhere);
void unpair(SharedState& s, const std::string& id, bool everywhere);
// Brings the settings' trust lists in line with the network's, saves them and takes forgotten
// computers out of the engine's layout.
void save_forgotten(SharedState& s);
// Writes this run's standing of other computers (paired, blocked, forgotten) into the settings;
// the caller holds the settings lock.
void take_standing(SharedState& s, marrowvane_core::config::Config& config);
bool is_paired(SharedState& s, const std::string& id);
// The engine's forgotten computers made those of the two lists that are neither this computer
// nor connected now; they leave the layout, which is then stored.
void forget_in_engine(marrowvane_core::engine::Engine& e, const std::map<std::string, uint64_t>& forgotten,
                      const std::map<std::string, uint64_t>& forgotten_here,
                      std::vector<marrowvane_core::engine::Effect>& out);
}  // namespace pairing

}  // namespace marrowvane::runtime
