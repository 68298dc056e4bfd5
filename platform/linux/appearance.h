// Whether the desktop prefers a light or a dark look, as the desktop portal's settings say
// ("org.freedesktop.appearance" "color-scheme": 1 dark, 2 light, 0 no preference).
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.h"

namespace marrowvane_platform::linux_ {

// The portal's answer read as a look: true light, false dark, none for no preference or a value
// it does not define.
std::optional<bool> light_from_color_scheme(uint32_t value);

// Asks the portal on the session bus now; none when there is no bus, no portal or no
// preference. Waits at most half a second.
std::optional<bool> system_prefers_light();

}  // namespace marrowvane_platform::linux_
