/*
 * Checks the app icon raster: size 0 gives no pixels, other sizes give size·size RGBA bytes with
 * transparent opposite corners, and at 128 one pixel inside the pointer and one in the picture
 * match exact colours.
 */
#include "app/ui/icon.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace marrowvane::ui {
namespace {

// Pixels are row-major, four bytes each: at size 128, pixel (84, 71) starts at byte (71·128 +
// 84)·4 = 36688.
std::array<int, 4> pixel(const std::vector<uint8_t>& px, uint32_t size, uint32_t x, uint32_t y) {
  const size_t i = (size_t(y) * size + x) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

TEST(AppIcon, CornersPointerAndPicture) {
  EXPECT_TRUE(app_icon(0).empty());
  for (uint32_t size : {32u, 128u}) {
    auto px = app_icon(size);
    ASSERT_EQ(px.size(), size_t(size) * size * 4);
    EXPECT_EQ(pixel(px, size, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(px, size, size - 1, size - 1), (std::array<int, 4>{0, 0, 0, 0}));
  }
  auto px = app_icon(128);
  // Wholly inside the pointer.
  EXPECT_EQ(pixel(px, 128, 66, 65), (std::array<int, 4>{20, 26, 46, 255}));
  // The middle of the picture on the front screen: the picture over the screen over the tile.
  const float t = (84.5f + 71.5f) / 256;
  // The tile's blend weight t is the pixel centre's x + y over twice the size: (84.5 + 71.5) / 256
  // ≈ 0.609.
  const float tile[3] = {(1 - t) * 0.36f + t * 0.16f, (1 - t) * 0.42f + t * 0.78f, (1 - t) * 0.98f + t * 0.86f};
  const float screen[3] = {0.90f, 0.94f, 1.00f};
  const float picture[3] = {0.20f, 0.50f, 0.92f};
  auto got = pixel(px, 128, 84, 71);
  EXPECT_EQ(got[3], 255);
  for (int c = 0; c < 3; ++c) {
    const float want = 255 * (0.55f * picture[c] + 0.45f * (0.95f * screen[c] + 0.05f * tile[c]));
    EXPECT_NEAR(got[c], want, 1.0) << "channel " << c;
  }
}

}  // namespace
}  // namespace marrowvane::ui
