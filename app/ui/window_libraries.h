// The libraries only a drawing process needs — GLFW for the window, OpenGL, FreeType for the
// fonts — are opened when first needed, not at start: a core without a window never loads them.
// The program calls them by their own names; the definitions here forward to the opened library.
#pragma once

#include "core/error.h"

namespace marrowvane::ui::libraries {

// GLFW and OpenGL, before the first window opens; the failure names the missing library.
[[nodiscard]] marrowvane_core::Status load_window();
// FreeType, before the fonts are built.
[[nodiscard]] marrowvane_core::Status load_fonts();

}  // namespace marrowvane::ui::libraries
