// Xlib and the X extension libraries are opened when this process first talks to an X server,
// not at start: a copy without a display (a server, --headless) never loads them.
#pragma once

#include "core/error.h"

namespace marrowvane_platform::x11 {

// Opens Xlib, its extensions and xkbcommon unless they are open; the failure names the first
// library that could not be had. Every way to an X connection calls this first.
[[nodiscard]] marrowvane_core::Status load_x_libraries();

}  // namespace marrowvane_platform::x11
