// The application icon, drawn by code at any size: a rounded tile with a gradient, two screens
// and a pointer.
#pragma once

#include <cstdint>
#include <vector>

namespace marrowvane::ui {

// size × size pixels, four bytes each (red, green, blue, straight alpha), rows from the top.
// Size 0 gives no pixels.
std::vector<uint8_t> app_icon(uint32_t size);

}  // namespace marrowvane::ui
