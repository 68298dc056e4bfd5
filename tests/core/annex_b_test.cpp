#include "core/annex_b.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowvane_core::annex_b {
namespace {

using B = std::vector<uint8_t>;

std::vector<B> copies(const std::vector<Unit>& us) {
  std::vector<B> out;
  for (auto u : us) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexB, StartCodesInPlace) {
  struct Case {
    B in;
    size_t offset;
    B out;
  };
  const Case cases[] = {
      {{0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}, 0, {0, 0, 0, 1, 0xAA, 0xBB, 0, 0, 0, 1, 0xCC}},
      // Stray tail after the last unit.
      {{0, 0, 0, 1, 0xAA, 0x12, 0x34}, 0, {0, 0, 0, 1, 0xAA}},
      // A zero length cuts at its header.
      {{0, 0, 0, 1, 0xAA, 0, 0, 0, 0, 0xBB}, 0, {0, 0, 0, 1, 0xAA}},
      // A unit running past the end goes with its header.
      {{0, 0, 0, 1, 0xAA, 0, 0, 0, 9, 0xBB}, 0, {0, 0, 0, 1, 0xAA}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, 0, {}},
      // Units before the offset are the encoder's and stay as they are.
      {{0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}, 4, {0, 0, 1, 0x67, 0, 0, 0, 1, 0x65}},
      {{1, 2, 3}, 9, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    B buf = c.in;
    start_codes_in_place(buf, c.offset);
    EXPECT_EQ(buf, c.out);
  }
}

TEST(AnnexB, Units) {
  EXPECT_EQ(copies(units(B{0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0})), (std::vector<B>{{0x67, 0xAA}, {0x68, 0xBB}}));
  EXPECT_TRUE(units(B{0x67, 0xAA, 0xBB, 0xCC}).empty());
  EXPECT_TRUE(units(B{0, 0}).empty());
  EXPECT_TRUE(units(B{0, 0, 1, 0, 0, 0, 0, 0, 1}).empty());
  // Bytes before the first start code are no unit.
  EXPECT_EQ(copies(units(B{9, 9, 0, 0, 1, 0x41})), (std::vector<B>{{0x41}}));
}

TEST(AnnexB, SplitsParameterSetsFromUnits) {
  const B h264{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 3};
  auto s = split(h264, false);
  EXPECT_EQ(s.parameter_sets, (std::vector<B>{{0x67, 1}, {0x68, 2}}));
  EXPECT_EQ(copies(s.units), (std::vector<B>{{0x65, 3}}));

  // VPS 32, SPS 33, PPS 34, filler 38, IDR slice 19.
  const B hevc{0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x4C, 1, 0, 0, 1, 0x26, 1, 7};
  auto v = split(hevc, true);
  EXPECT_EQ(v.parameter_sets.size(), 3u);
  EXPECT_EQ(copies(v.units), (std::vector<B>{{0x26, 1, 7}}));
}

}  // namespace
}  // namespace marrowvane_core::annex_b
