// Which hotkeys concern the watched computer, and the one that ends this computer's serving as
// its screen, written for people.
#pragma once

#include <optional>
#include <string>

#include "app/ipc/view.h"
#include "core/hotkeys.h"

namespace marrowvane::ui::watch {

// Whether the hotkey's action concerns the computer `watched`: a `driver` hotkey for it (or for
// none), a `next_driver` hotkey when `watched` is the last computer the cycle reaches or there
// is nothing to cycle through. Every other action concerns no watched computer.
bool action_available(const std::string& watched, const ipc::View& view,
                      const marrowvane_core::hotkeys::Action& action);

// The label of the hotkey that stops this computer being a screen for its driver, in this
// computer's key names; none without a driver or such a hotkey.
std::optional<std::string> stop_screen_hotkey(const ipc::View& view);

}  // namespace marrowvane::ui::watch
