// Texts that the core and the window both show, kept below both: why a computer's screen cannot
// be watched, or cannot be made into a new screen for this one, as the user reads it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/device.h"

namespace marrowvane::texts {

// `device` none: the engine does not know the computer. `link_known`: it has a link with a
// round trip. `screen_decode`: why this computer cannot show watched screens, if it cannot.
// Returns (why it cannot be watched, why it cannot make a new screen); none where it can.
std::pair<std::optional<std::string>, std::optional<std::string>> refusal_text(
    const marrowvane_core::device::DeviceInfo* device, bool link_known, std::optional<bool> direct,
    const std::optional<std::string>& screen_decode);

}  // namespace marrowvane::texts
