// The clipboard pause row of the settings page: the pause with its deadline and a way to end
// it, or the two buttons that start one. Keeps nothing between frames.
#pragma once

#include <cstdint>
#include <functional>

#include "app/ipc/request.h"
#include "app/ipc/view.h"

namespace marrowvane::ui {

// "Pause for 15 minutes" and "Pause for an hour": true when one was clicked (its request sent).
bool pause_buttons(const std::function<void(ipc::Request)>& send);

// `now_ms`: the wall clock in milliseconds since the Unix epoch.
void clipboard_pause(const ipc::View& view, uint64_t now_ms, const std::function<void(ipc::Request)>& send);

}  // namespace marrowvane::ui
