// This computer's windows for the peers watching its screen: one listing thread at a time,
// answering everyone who asked while it ran.
#pragma once

#include <memory>
#include <string>

#include "app/runtime/state.h"

namespace marrowvane::runtime::window_list {

inline constexpr std::string_view kTarget = "marrowvane::runtime::window_list";

// Answers a WindowsRequest: a refusal for a peer that no screen of this computer goes to,
// otherwise a place in the running listing or a new one.
void send_window_list(SharedState& s, const std::string& peer);
// The listing thread's body. Whatever happens, the waiting list is taken: peers still waiting
// when the listing fails are told it could not list, and the next request starts afresh.
void run_listing(std::shared_ptr<marrowvane_platform::Platform> platform, std::shared_ptr<marrowvane_net::Net> net,
                 std::shared_ptr<WindowListWaiting> waiting);

}  // namespace marrowvane::runtime::window_list
