// Texts that the core and the window both show, kept below both: why a computer's screen cannot
// be watched, or cannot be made into a new screen for this one, as the user reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/device.h"

namespace marrowvane::texts {

// The two refusals the watching and the screen-making sides both give, word for word.
inline constexpr std::string_view kStillWorkingOut = "Still working out how this computer is reached.";
inline constexpr std::string_view kNewScreenNeedsDirect =
    "A new screen needs a direct connection. This computer is reached through the meeting point.";

// `device` none: the engine does not know the computer. `link_known`: it has a link with a
// round trip. `screen_decode`: why this computer cannot show watched screens, if it cannot.
// Returns (why it cannot be watched, why it cannot make a new screen); none where it can.
std::pair<std::optional<std::string>, std::optional<std::string>> refusal_text(
    const marrowvane_core::device::DeviceInfo* device, bool link_known, std::optional<bool> direct,
    const std::optional<std::string>& screen_decode);

}  // namespace marrowvane::texts
