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
  Picture p = Picture::strided(2, 2, {16, 235, 9, 9, 9, 235, 16}, 5, {128, 128}, 6);
  auto rgba = p.rgba();
  ASSERT_TRUE(rgba);
  EXPECT_EQ((*rgba)[0], 0);
  EXPECT_EQ((*rgba)[4], 255);
  EXPECT_EQ((*rgba)[8], 255);
  EXPECT_EQ((*rgba)[12], 0);

  Picture shorter = p;
  shorter.luma = shorter.luma.first(shorter.luma.size() - 1);
  EXPECT_FALSE(shorter.rgba());
  Picture narrow = p;
  narrow.luma_stride = 1;
  EXPECT_FALSE(narrow.rgba());
  Picture huge = Picture::packed(100000, 100000, {}, {});
  EXPECT_FALSE(huge.rgba());
}

// Cb and Cr in planes of their own, as a decoder leaves them, padded and of odd size: the same
// colours as the same samples paired in NV12; a Cr plane short of its last row is refused.
TEST(Picture, SplitChromaMatchesPairedChroma) {
  const uint32_t w = 5, h = 7, cw = 3, ch = 4, pad = 2;
  std::vector<uint8_t> luma(size_t{w} * h), pairs(size_t{cw} * 2 * ch);
  std::vector<uint8_t> cb(size_t{cw + pad} * ch, 0), cr(size_t{cw + pad + 1} * ch, 255);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(16 + (i * 37) % 220);
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) {
      const auto b = uint8_t(20 + 17 * x + 41 * y), r = uint8_t(230 - 13 * x - 29 * y);
      pairs[(y * cw + x) * 2] = b;
      pairs[(y * cw + x) * 2 + 1] = r;
      cb[y * (cw + pad) + x] = b;
      cr[y * (cw + pad + 1) + x] = r;
    }
  const auto paired = Picture::packed(w, h, luma, pairs).rgba();
  ASSERT_TRUE(paired);
  const auto split =
      Picture::lent_split(w, h, luma, w, cb, cw + pad, cr, cw + pad + 1, nullptr);
  EXPECT_TRUE(split.split_chroma());
  const auto colours = split.rgba();
  ASSERT_TRUE(colours) << colours.error().message();
  EXPECT_EQ(*colours, *paired);

  Picture short_cr = split;
  short_cr.cr = short_cr.cr.first(size_t{cw + pad + 1} * (ch - 1) + cw - 1);
  EXPECT_FALSE(short_cr.rgba());
  EXPECT_FALSE(short_cr.planes().whole());
  Picture narrow_cb = split;
  narrow_cb.chroma_stride = cw - 1;
  EXPECT_FALSE(narrow_cb.rgba());
}

}  // namespace
}  // namespace marrowvane_platform::picture

namespace marrowvane_platform::picture {
namespace {

TEST(Picture, BandsOfSixtyFourRows) {
  EXPECT_EQ(rgba_bands(64, 8), 1u);
  EXPECT_EQ(rgba_bands(65, 2), 2u);
  EXPECT_EQ(rgba_bands(65, 1), 1u);
  EXPECT_EQ(rgba_bands(1080, 8), 8u);
  EXPECT_EQ(rgba_bands(1080, 0), 1u);
  EXPECT_EQ(rgba_bands(100000, 64), 8u);
}

TEST(Picture, BandedConversionMatchesOneBand) {
  // A tall picture with a pattern in every plane, odd width: whatever the band split, each row
  // reads its own luma row and the chroma row it shares with its neighbour.
  const uint32_t w = 33, h = 301;
  std::vector<uint8_t> luma(w * h), chroma(34 * 151);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t(16 + (i * 7) % 220);
  for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = uint8_t(64 + (i * 13) % 128);
  auto banded = rgba_from_nv12(w, h, luma, chroma);
  std::vector<uint8_t> single(size_t{w} * h * 4);
  convert_rows({luma, w, chroma, 34, w, h}, 0, single);
  EXPECT_EQ(banded, single);
  auto via_picture = Picture::packed(w, h, luma, chroma).rgba();
  ASSERT_TRUE(via_picture);
  EXPECT_EQ(*via_picture, single);
  // The third column of a 3-wide picture takes the second pair; the third row the second
  // chroma row.
  const std::vector<uint8_t> grey(9, 126), pairs{128, 128, 128, 240, 240, 128, 128, 128};
  auto p = rgba_from_nv12(3, 3, grey, pairs);
  ASSERT_EQ(p.size(), 36u);
  EXPECT_EQ(p[0], 128);
  EXPECT_GT(p[2 * 4], 200);   // (2, 0): Cr 240, red
  EXPECT_EQ(p[6 * 4], 128);   // (0, 2): Cb 240 shows in blue only
  EXPECT_GT(p[6 * 4 + 2], 200);
}

TEST(Picture, ShortPlanesGiveNoBytes) {
  EXPECT_TRUE(rgba_from_nv12(4, 4, std::vector<uint8_t>(15), std::vector<uint8_t>(8)).empty());
  EXPECT_TRUE(rgba_from_nv12(100000, 100000, {}, {}).empty());
  EXPECT_TRUE(rgba_from_nv12(0, 5, {}, {}).empty());
}

TEST(Picture, CopyRowsDropsPadding) {
  const std::vector<uint8_t> plane{1, 2, 9, 3, 4, 9, 5, 6};
  EXPECT_EQ(copy_rows(plane.data(), 3, 2, 3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace marrowvane_platform::picture
