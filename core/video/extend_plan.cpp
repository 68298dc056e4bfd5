/*
 * Plans the virtual screen for an extra display. It takes a point size at one or two pixels a
 * point, shrunk to fit 4096 pixels and adjusted by the user's zoom. Sides are rounded down to even
 * numbers, and a millimetre size comes from the dpi. extend_room runs the plan with no zoom, 125
 * and 80, and keeps the largest pixel side.
 */
#include "core/video/extend_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace marrowvane_core::video {

namespace {

constexpr uint32_t kMinWidth = 800;
constexpr uint32_t kMinHeight = 540;
constexpr uint32_t kLargestSide = 4096;

// Half away from zero, kept to u32.
uint32_t round_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

// Shrinks (w, h) so the larger side is at most `allowed`, keeping proportions.
void fit(uint32_t& w, uint32_t& h, uint32_t allowed) {
  const uint32_t larger = std::max(w, h);
  if (larger <= allowed) return;
  const double k = double(allowed) / double(larger);
  w = round_u32(double(w) * k);
  h = round_u32(double(h) * k);
}

}  // namespace

std::optional<ExtendPlan> extend_plan(uint32_t width, uint32_t height, uint16_t dpi, std::optional<uint16_t> scale,
                                       std::optional<uint16_t> zoom) {
  if (width < kMinWidth || height < kMinHeight) return std::nullopt;
  bool dense = false;
  // An explicit scale decides density; without one, a dpi of 195 or more (1.5 × 130) does. Two
  // pixels a point also needs at least 1600 × 1080.
  if (scale) dense = *scale >= 150;
  else if (dpi != 0) dense = double(dpi) / 130.0 >= 1.5;
  uint8_t factor = (dense && width >= 1600 && height >= 1080) ? 2 : 1;
  uint32_t w = width / factor, h = height / factor;
  fit(w, h, kLargestSide / factor);

  // For 3840 × 2160 at dpi 200: the display is dense, giving 1920 × 1080 at 2. Zoom 125 gives 1536
  // × 864, still at 2 because neither side passes 2048. Zoom 80 gives 2400 × 1350 at one pixel a
  // point. A zoom that leaves either side under the minimum is ignored.
  if (zoom && *zoom != 0 && *zoom != 100) {
    const uint32_t zw = round_u32(double(w) * 100.0 / double(*zoom));
    if (zw >= kMinWidth) {
      const uint32_t zh = round_u32(double(h) * 100.0 / double(*zoom));
      if (zh >= kMinHeight) {
        w = zw;
        h = zh;
        if (std::max(zw, zh) <= 2048) {
          factor = 2;
        } else {
          factor = 1;
          fit(w, h, kLargestSide);
        }
      }
    }
  }
  w &= ~1u;
  h &= ~1u;
  if (w == 0 || h == 0) return std::nullopt;

  ExtendPlan out{w, h, factor, std::nullopt};
  if (dpi != 0) {
    // Millimetres come from the display's own pixels, not the plan's: 3840 / 200 × 25.4 rounds to
    // 488.
    auto mm = [&](uint32_t px) {
      return uint16_t(std::min<uint32_t>(round_u32(double(px) / double(dpi) * 25.4), 65535));
    };
    out.size_mm = std::array<uint16_t, 2>{mm(width), mm(height)};
  }
  return out;
}

uint32_t extend_room(uint32_t width, uint32_t height, uint16_t dpi, std::optional<uint16_t> scale) {
  uint64_t room = 0;
  for (std::optional<uint16_t> zoom : {std::optional<uint16_t>{}, std::optional<uint16_t>{125},
                                       std::optional<uint16_t>{80}}) {
    if (auto p = extend_plan(width, height, dpi, scale, zoom))
      room = std::max(room, uint64_t(std::max(p->width, p->height)) * p->scale);
  }
  return uint32_t(std::min<uint64_t>(room, std::numeric_limits<uint32_t>::max()));
}

}  // namespace marrowvane_core::video
