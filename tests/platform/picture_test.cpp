#include "platform/picture.h"

#include <gtest/gtest.h>

namespace marrowvane_platform::picture {
namespace {

TEST(Picture, Nv12ToRgbaInVideoRange) {
  // Mid grey, with odd sizes so the chroma plane is rounded up.
  Picture grey = Picture::packed(3, 3, std::vector<uint8_t>(9, 126), std::vector<uint8_t>(8, 128));
  auto rgba = grey.rgba();
  ASSERT_TRUE(rgba) << rgba.error().message();
  ASSERT_EQ(rgba->size(), 36u);
  for (size_t i = 0; i < rgba->size(); i += 4) {
    EXPECT_EQ((*rgba)[i], 128);
    EXPECT_EQ((*rgba)[i + 1], 128);
    EXPECT_EQ((*rgba)[i + 2], 128);
    EXPECT_EQ((*rgba)[i + 3], 255);
  }
  struct Case {
    uint8_t y, cb, cr, r, g, b;
  } cases[] = {{16, 128, 128, 0, 0, 0}, {235, 128, 128, 255, 255, 255}, {63, 102, 240, 255, 1, 0}, {0, 0, 0, 0, 77, 0}};
  for (const auto& c : cases) {
    auto px = Picture::packed(1, 1, {c.y}, {c.cb, c.cr}).rgba();
    ASSERT_TRUE(px);
    EXPECT_EQ((*px)[0], c.r) << int(c.y);
    EXPECT_EQ((*px)[1], c.g) << int(c.y);
    EXPECT_EQ((*px)[2], c.b) << int(c.y);
  }
}

TEST(Picture, PaddedStridesAndShortPlanes) {
  // 2 × 2 with 3 bytes of padding per luma row and 4 per chroma row.
  Picture p;
  p.width = 2;
  p.height = 2;
  p.luma_stride = 5;
  p.luma = {16, 235, 9, 9, 9, 235, 16};
  p.chroma_stride = 6;
  p.chroma = {128, 128};
  auto rgba = p.rgba();
  ASSERT_TRUE(rgba);
  EXPECT_EQ((*rgba)[0], 0);
  EXPECT_EQ((*rgba)[4], 255);
  EXPECT_EQ((*rgba)[8], 255);
  EXPECT_EQ((*rgba)[12], 0);

  Picture shorter = p;
  shorter.luma.pop_back();
  EXPECT_FALSE(shorter.rgba());
  Picture narrow = p;
  narrow.luma_stride = 1;
  EXPECT_FALSE(narrow.rgba());
  Picture huge = Picture::packed(100000, 100000, {}, {});
  EXPECT_FALSE(huge.rgba());
}

}  // namespace
}  // namespace marrowvane_platform::picture
