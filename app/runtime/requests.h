// Carrying out what a window asks: one Request at a time, at once on the caller's thread,
// except the few that need the runtime loop, which are posted to it. Nothing is answered:
// every result reaches the window as a changed view.
#pragma once

#include <string>

#include "app/ipc/request.h"
#include "app/runtime/state.h"

namespace marrowvane::runtime {

inline constexpr auto kRingMs = 30'000;

void apply_request(const State& s, ipc::Request request);

// The request's own actions.
// Stops sending that screen to the peer, and tells it so when a stream stopped.
void stop_sharing(SharedState& s, const std::string& peer, uint32_t monitor);
void ask_to_update(SharedState& s, const std::string& id);
void dismiss_action_error(SharedState& s);
void ask_input(SharedState& s, const std::string& id);
void ring_peer(SharedState& s, const std::string& id, bool on);
// Asks the computer whose screen is watched here to black its screens out, or to show them.
void black_out(SharedState& s, bool on);
// One installation of the display driver, one switch of the lock screen, at a time.
void start_driver_install(const State& s);
void start_lock_screen_switch(const State& s, bool on);

// The requests of services this build does not have yet (screen sharing, reports and crash
// records, updates, the account): each is noted and dropped.
void later_request(SharedState& s, const ipc::Request& request);

}  // namespace marrowvane::runtime
