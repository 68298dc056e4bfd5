// The overlays as X windows: override-redirect, click-through, one per monitor, and a round dot.
#pragma once

#include <memory>
#include <string>

#include "platform/overlay.h"

namespace marrowvane_platform::x11 {

// The surface opens its own connection to the display at first use, on the main thread.
std::shared_ptr<overlay::Surface> make_overlay_surface(const std::string& display);

}  // namespace marrowvane_platform::x11
