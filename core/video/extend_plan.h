// The shape of a virtual screen made for a display that asked to be an extra screen: its size
// in points, one or two pixels a point, and its size in millimetres, from the display's pixels,
// dots per inch, own scale and the zoom its user chose.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace marrowvane_core::video {

struct ExtendPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  // 1 or 2 pixels a point.
  uint8_t scale = 1;
  std::optional<std::array<uint16_t, 2>> size_mm;
  bool operator==(const ExtendPlan&) const = default;
};

// None when the display is too small for a screen (below 800 × 540).
std::optional<ExtendPlan> extend_plan(uint32_t width, uint32_t height, uint16_t dpi, std::optional<uint16_t> scale,
                                       std::optional<uint16_t> zoom);
// The largest side in pixels a plan for this display can have under any of the zoom choices
// (none, 125, 80); 0 when none gives a plan.
uint32_t extend_room(uint32_t width, uint32_t height, uint16_t dpi, std::optional<uint16_t> scale);

}  // namespace marrowvane_core::video
