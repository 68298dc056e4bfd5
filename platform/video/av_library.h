// libavcodec, libavutil and libswscale, with the hundred codec libraries they bring, are opened
// when a screen is first sent or shown, not at start: most runs never share a screen.
#pragma once

#include "core/error.h"

namespace marrowvane_platform::video {

// Opens the three libraries unless they are open; the failure names the missing one.
[[nodiscard]] marrowvane_core::Status load_libraries();

}  // namespace marrowvane_platform::video
