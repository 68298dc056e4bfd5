/*
 * Table-driven tests of extend_plan, which turns a display's pixel size, dpi (0 when unknown),
 * optional scale percent and optional zoom percent into a desk size in points, a factor and
 * optionally a physical size, or nothing when the display is smaller than 800x540. They also test
 * extend_room. The physical sizes are pixels / dpi × 25.4: 1920 / 96 × 25.4 = 508, and 1080 gives
 * 285.75, stored as 286. With dpi 1 this saturates at 65535.
 */
#include "core/video/extend_plan.h"

#include <gtest/gtest.h>

namespace marrowvane_core::video {
namespace {

TEST(ExtendPlan, Shapes) {
  using O = std::optional<uint16_t>;
  struct Case {
    uint32_t w, h;
    uint16_t dpi;
    O scale, zoom;
    std::optional<ExtendPlan> plan;
  };
  // A scale of 200 halves 2560x1600 to 1280x800, but 1280x800 stays whole because halving it would
  // fall below the minimum. Sides above 4096 shrink with the ratio kept (6016x3384 gives
  // 4096x2304). A zoom of 125 divides by 1.25, and here both sides come out even, so 1024 gives
  // 818 and not 819.2. A zoom of 0 changes nothing.
  const Case cases[] = {
      {799, 1080, 0, {}, {}, std::nullopt},
      {1920, 539, 0, {}, {}, std::nullopt},
      {2560, 1600, 0, 200, {}, ExtendPlan{1280, 800, 2, {}}},
      {2560, 1600, 0, 100, {}, ExtendPlan{2560, 1600, 1, {}}},
      {2560, 1600, 220, {}, {}, ExtendPlan{1280, 800, 2, std::array<uint16_t, 2>{296, 185}}},
      {1280, 800, 0, 200, {}, ExtendPlan{1280, 800, 1, {}}},
      {6016, 3384, 0, 100, {}, ExtendPlan{4096, 2304, 1, {}}},
      {1920, 1080, 0, {}, 125, ExtendPlan{1536, 864, 2, {}}},
      {1920, 1080, 0, {}, 80, ExtendPlan{2400, 1350, 1, {}}},
      {1920, 1080, 0, {}, 100, ExtendPlan{1920, 1080, 1, {}}},
      {1920, 1080, 0, {}, 0, ExtendPlan{1920, 1080, 1, {}}},
      {1024, 768, 0, {}, 125, ExtendPlan{818, 614, 2, {}}},
      {1000, 600, 0, {}, 125, ExtendPlan{1000, 600, 1, {}}},
      {1920, 1080, 96, {}, {}, ExtendPlan{1920, 1080, 1, std::array<uint16_t, 2>{508, 286}}},
      // A zoom that makes the desk larger than 4096 points is shrunk back.
      {4000, 2000, 0, 100, 50, ExtendPlan{4096, 2048, 1, {}}},
      {UINT32_MAX, UINT32_MAX, 1, 100, 1, ExtendPlan{4096, 4096, 1, std::array<uint16_t, 2>{65535, 65535}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_plan(c.w, c.h, c.dpi, c.scale, c.zoom), c.plan) << c.w << "x" << c.h;
}

TEST(ExtendPlan, RoomIsTheLargestPixelSideOfAnyZoom) {
  // 3072 is 1920 × 1.6, the widest side that any zoom can give; a display too small for any plan
  // has no room.
  EXPECT_EQ(extend_room(1920, 1080, 0, {}), 3072u);
  EXPECT_EQ(extend_room(799, 1080, 0, {}), 0u);
}

}  // namespace
}  // namespace marrowvane_core::video
