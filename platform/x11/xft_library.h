// Xft, with fontconfig and FreeType behind it, is opened when the overlay first draws its
// labels, not at start: only switching to another computer's screen shows them.
#pragma once

#include "core/error.h"

namespace marrowvane_platform::x11 {

// Opens Xft unless it is open; the failure names the library.
[[nodiscard]] marrowvane_core::Status load_xft();

}  // namespace marrowvane_platform::x11
