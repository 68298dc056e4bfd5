// Pictures other programs offer only as JPEG or TIFF: shapes that would cost far more to decode
// than their bytes are refused before the decoder sees them; real pictures still decode.
#include "platform/video/still.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/still_pictures.h"

namespace {

using marrowvane_platform::video::decode_still;
using marrowvane_platform::video::kMaxJpegScans;
using marrowvane_platform::video::StillFormat;

constexpr uint64_t kLimit = 32'000'000;
constexpr uint32_t kW = 37, kH = 21;

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The JPEG with its one scan (from its start-of-scan marker to the end-of-image) written
// `times` times over.
std::string with_scans(const std::string& jpeg, size_t times) {
  const size_t sos = jpeg.find("\xFF\xDA");
  const size_t eoi = jpeg.rfind("\xFF\xD9");
  if (sos == std::string::npos || eoi == std::string::npos || eoi < sos) return {};
  std::string out = jpeg.substr(0, sos);
  for (size_t i = 0; i < times; ++i) out += jpeg.substr(sos, eoi - sos);
  return out + jpeg.substr(eoi);
}

TEST(StillPictures, AJpegOfMoreScansThanARealOneIsRefusedUndecoded) {
  const std::string jpeg = marrowvane_test::encode_still(StillFormat::Jpeg, marrowvane_test::test_pattern(kW, kH, false),
                                                         kW, kH, false);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(marrowvane_platform::video::jpeg_scans(as_bytes(jpeg)), 1u);
  auto real = decode_still(StillFormat::Jpeg, as_bytes(jpeg), kLimit);
  ASSERT_TRUE(real) << real.error().chain();
  EXPECT_EQ(real->width, kW);

  const std::string many = with_scans(jpeg, kMaxJpegScans + 1);
  auto refused = decode_still(StillFormat::Jpeg, as_bytes(many), kLimit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "the JPEG picture has more than 256 scans, more than a real picture has");
  // At the bound the decoder is asked; whatever it makes of repeated scans, it is not refused here.
  auto at_bound = decode_still(StillFormat::Jpeg, as_bytes(with_scans(jpeg, kMaxJpegScans)), kLimit);
  EXPECT_TRUE(at_bound || at_bound.error().chain().find("scans") == std::string::npos) << at_bound.error().chain();
}

// A little-endian TIFF as libavcodec writes it, with the first directory's width and height
// entries set to other values.
std::string resized_tiff(std::string tiff, uint32_t width, uint32_t height) {
  auto u16 = [&](size_t at) { return uint32_t(uint8_t(tiff[at])) | uint32_t(uint8_t(tiff[at + 1])) << 8; };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t ifd = u32(4);
  for (uint32_t e = 0; e < u16(ifd); ++e) {
    const size_t entry = ifd + 2 + e * 12;
    const uint32_t tag = u16(entry);
    if (tag != 256 && tag != 257) continue;
    const uint32_t value = tag == 256 ? width : height;
    const bool is_short = u16(entry + 2) == 3;
    for (size_t i = 0; i < (is_short ? 2u : 4u); ++i) tiff[entry + 8 + i] = char(uint8_t(value >> (8 * i)));
  }
  return tiff;
}

TEST(StillPictures, ATiffWhoseStripsCannotHoldItsSizeIsRefusedAsTruncated) {
  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    const std::string tiff = marrowvane_test::encode_still(StillFormat::Tiff, marrowvane_test::test_pattern(kW, kH, alpha),
                                                           kW, kH, alpha);
    ASSERT_FALSE(tiff.empty());
    ASSERT_TRUE(tiff.starts_with("II"));
    auto claim = marrowvane_platform::video::tiff_claim(as_bytes(tiff));
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->width, kW);
    EXPECT_EQ(claim->needed, uint64_t{kW} * kH * (alpha ? 4 : 3));
    auto real = decode_still(StillFormat::Tiff, as_bytes(tiff), kLimit);
    ASSERT_TRUE(real) << real.error().chain();

    // Its few hundred bytes claimed as 8000 x 4000 pixels: refused before any pixel is made.
    auto refused = decode_still(StillFormat::Tiff, as_bytes(resized_tiff(tiff, 8000, 4000)), kLimit);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().chain().starts_with("the TIFF picture is truncated: ")) << refused.error().chain();
    EXPECT_NE(refused.error().chain().find("cannot hold 8000x4000 pixels"), std::string::npos);
  }
}

TEST(StillPictures, TiffClaimsAreReadOnlyFromWhatTheFileHolds) {
  struct Case {
    std::string bytes;
    bool reads;
  };
  const Case cases[] = {
      {"", false},
      {"II*\0", false},
      {std::string("MM\0*\0\0\0\x08", 8), false},                 // a directory past the end
      {std::string("II*\0\xff\xff\xff\xff", 8), false},            // an offset past the end
      {std::string("II*\0\x08\0\0\0\0\0", 10), true},              // an empty directory claims nothing
      {std::string("XX*\0\x08\0\0\0\0\0", 10), false},
  };
  for (const auto& c : cases) {
    auto claim = marrowvane_platform::video::tiff_claim(as_bytes(c.bytes));
    EXPECT_EQ(claim.has_value(), c.reads) << c.bytes.size();
    if (claim) EXPECT_EQ(claim->needed, 0u);
  }
}

}  // namespace
