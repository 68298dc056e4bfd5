// Pictures other programs offer only as JPEG or TIFF: shapes that would cost far more to decode
// than their bytes are refused before the decoder sees them; real pictures still decode.
#include "platform/video/still.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/platform/crafted_stills.h"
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

  // Fewer scans over a large picture cost as much: 33 passes over 5600 x 5600 pixels are refused,
  // 32 reach the decoder (which finds too few bytes for so many pixels).
  auto large = [&](size_t scans) {
    std::string out = with_scans(jpeg, scans);
    const size_t sof = out.find("\xFF\xC0");
    for (size_t i : {sof + 5, sof + 7}) {
      out[i] = char(5600 >> 8);
      out[i + 1] = char(5600 & 0xFF);
    }
    return out;
  };
  EXPECT_EQ(marrowvane_platform::video::jpeg_size(as_bytes(large(1))), (std::pair<uint32_t, uint32_t>{5600, 5600}));
  auto too_many = decode_still(StillFormat::Jpeg, as_bytes(large(33)), 1000);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().chain(), "the JPEG picture has 33 scans of 5600x5600 pixels, more than a real picture has");
  auto within = decode_still(StillFormat::Jpeg, as_bytes(large(32)), 1000);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().chain(), "the JPEG picture did not decode (Invalid data found when processing input)");
}

// The JPEG with `segment` put in before its first marker after the start-of-image.
std::string with_segment(const std::string& jpeg, const std::string& segment) {
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

// The JPEG's frame header segment (SOF0, as libavcodec writes it).
std::string frame_header(const std::string& jpeg) {
  const size_t sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos || sof + 4 > jpeg.size()) return {};
  return jpeg.substr(sof, 2 + (size_t(uint8_t(jpeg[sof + 2])) << 8 | uint8_t(jpeg[sof + 3])));
}

// One picture restarted by a second frame header is refused whether the header stands in the
// open or inside a quantization table whose length claims more than its one table (a scan of
// the segments skips it; the decoder reads the one table and meets the header after it). A
// camera's thumbnail in APP1 and a second picture after the end-of-image are no second header.
TEST(StillPictures, AJpegOfMoreThanOneFrameHeaderIsRefused) {
  const std::string jpeg = marrowvane_test::encode_still(StillFormat::Jpeg, marrowvane_test::test_pattern(kW, kH, false),
                                                         kW, kH, false);
  const std::string sof = frame_header(jpeg);
  ASSERT_FALSE(sof.empty());
  EXPECT_EQ(marrowvane_platform::video::jpeg_frames(as_bytes(jpeg)), 1u);

  const size_t table_length = 2 + 65 + sof.size();
  std::string table = "\xFF\xDB" + std::string(1, char(table_length >> 8)) + std::string(1, char(table_length & 0xFF));
  table += std::string(1, '\0') + std::string(64, '\x01') + sof;
  // A coarse table's values may read as FF C0: they are values.
  std::string coarse("\xFF\xDB\x00\x43\x00", 5);
  for (int i = 0; i < 32; ++i) coarse += "\xFF\xC0";
  const std::string thumbnail = "\xFF\xE1" + std::string(1, char((jpeg.size() + 8) >> 8)) +
                                std::string(1, char((jpeg.size() + 8) & 0xFF)) + std::string("Exif\0\0", 6) + jpeg;
  struct Case {
    std::string name, bytes;
    size_t scanned;  // the headers a walk of the segments finds
    bool refused;
  };
  const Case cases[] = {
      {"a second header", with_segment(jpeg, sof), 2, true},
      {"a header inside a table", with_segment(jpeg, table), 1, true},
      {"a thumbnail", with_segment(jpeg, thumbnail), 1, false},
      {"a coarse table", with_segment(jpeg, coarse), 1, false},
      {"a picture after the end", jpeg + jpeg, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marrowvane_platform::video::jpeg_frames(as_bytes(c.bytes), 8), c.scanned);
    auto decoded = decode_still(StillFormat::Jpeg, as_bytes(c.bytes), kLimit);
    if (c.refused) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().chain(), "the JPEG picture has more than one frame header, more than a real picture has");
    } else {
      ASSERT_TRUE(decoded) << decoded.error().chain();
      EXPECT_EQ(decoded->width, kW);
      EXPECT_EQ(decoded->height, kH);
    }
  }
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
    const auto claims = marrowvane_platform::video::tiff_claims(as_bytes(tiff));
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].width, kW);
    EXPECT_EQ(claims[0].needed, uint64_t{kW} * kH * (alpha ? 4 : 3));
    auto real = decode_still(StillFormat::Tiff, as_bytes(tiff), kLimit);
    ASSERT_TRUE(real) << real.error().chain();

    // Its few hundred bytes claimed as 8000 x 4000 pixels: refused before any pixel is made.
    auto refused = decode_still(StillFormat::Tiff, as_bytes(resized_tiff(tiff, 8000, 4000)), kLimit);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().chain().starts_with("the TIFF picture is truncated: ")) << refused.error().chain();
    EXPECT_NE(refused.error().chain().find("cannot hold 8000x4000 pixels"), std::string::npos);
  }
}

// A little-endian TIFF of uncompressed RGB directories, each but the last a thumbnail whose
// sub-picture is the next; each has `data` bytes of strip, a byte for each of its samples or
// fewer.
struct TiffDirectory {
  uint32_t width, height;
  size_t data;
};
std::string tiff_chain(const std::vector<TiffDirectory>& directories) {
  std::string out("II*\0\0\0\0\0", 8);
  auto put = [&](size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) out[at + i] = char(uint8_t(value >> (8 * i)));
  };
  auto append = [&](uint32_t value, size_t bytes) {
    out.resize(out.size() + bytes);
    put(out.size() - bytes, value, bytes);
  };
  size_t sub_entry = 4;  // where the offset of the next directory goes: the header's first
  for (size_t d = 0; d < directories.size(); ++d) {
    const auto& dir = directories[d];
    const size_t data = out.size();
    for (size_t i = 0; i < dir.data; ++i) out += char(uint8_t(i * 7));
    if (out.size() % 2) out += '\0';
    const size_t bits = out.size();
    for (int i = 0; i < 3; ++i) append(8, 2);
    put(sub_entry, uint32_t(out.size()), 4);
    const bool thumbnail = d + 1 < directories.size();
    struct Entry {
      uint16_t tag, type;
      uint32_t count, value;
    };
    std::vector<Entry> entries = {{254, 4, 1, thumbnail ? 1u : 0u}, {256, 4, 1, dir.width},  {257, 4, 1, dir.height},
                                  {258, 3, 3, uint32_t(bits)},      {259, 3, 1, 1},         {262, 3, 1, 2},
                                  {273, 4, 1, uint32_t(data)},      {277, 3, 1, 3},         {278, 4, 1, dir.height},
                                  {279, 4, 1, uint32_t(dir.data)}};
    if (thumbnail) entries.push_back({330, 4, 1, 0});
    append(uint32_t(entries.size()), 2);
    for (const auto& e : entries) {
      append(e.tag, 2);
      append(e.type, 2);
      append(e.count, 4);
      append(e.value, 4);
    }
    append(0, 4);
    sub_entry = out.size() - 8;
  }
  return out;
}

// The decoder passes from a thumbnail to the picture it stands for: that picture's strips are
// checked as the first directory's are, and a chain of thumbnails without end is refused.
TEST(StillPictures, EveryTiffDirectoryTheDecoderMayUseIsChecked) {
  struct Case {
    std::string name;
    std::vector<TiffDirectory> chain;
    std::string refusal;  // empty: decodes to the last directory's size
  };
  const std::vector<TiffDirectory> eight(8, TiffDirectory{8, 8, 192});
  std::vector<TiffDirectory> nine = eight;
  nine.push_back({16, 8, 384});
  std::vector<TiffDirectory> full = eight;
  full.back() = {16, 8, 384};
  const Case cases[] = {
      {"a thumbnail and its picture", {{8, 8, 192}, {16, 8, 384}}, ""},
      {"a picture of 100 bytes behind a thumbnail",
       {{8, 8, 192}, {8000, 4000, 100}},
       "the TIFF picture is truncated: 100 bytes cannot hold 8000x4000 pixels"},
      {"seven thumbnails", full, ""},
      {"eight thumbnails", nine, "the TIFF picture has more than 7 sub-pictures, more than a real picture has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tiff = tiff_chain(c.chain);
    auto decoded = decode_still(StillFormat::Tiff, as_bytes(tiff), kLimit);
    if (c.refusal.empty()) {
      ASSERT_TRUE(decoded) << decoded.error().chain();
      EXPECT_EQ(decoded->width, c.chain.back().width);
      EXPECT_EQ(decoded->height, c.chain.back().height);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().chain(), c.refusal);
    }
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
      {std::string("II*\0\x08\0\0\0", 8) + std::string(14, '\0'), true},  // an empty directory claims nothing
      {std::string("II*\0\x08\0\0\0\0\0", 10), false},  // the decoder wants room for an entry
      {std::string("XX*\0\x08\0\0\0\0\0", 10), false},
  };
  for (const auto& c : cases) {
    const auto claims = marrowvane_platform::video::tiff_claims(as_bytes(c.bytes));
    EXPECT_EQ(!claims.empty(), c.reads) << c.bytes.size();
    for (const auto& claim : claims) EXPECT_EQ(claim.needed, 0u);
  }
}

// Files of a few hundred bytes that the decoder would make into a blank picture of millions of
// pixels, through a directory the walk must reach as the decoder does (whatever its place in
// the file and however its entry is typed) or a frame header whose scans hold nothing.
TEST(StillPictures, SmallFilesClaimingAPictureTheirBytesCannotHoldAreRefused) {
  using marrowvane_test::TiffWriter;
  using Tag = TiffWriter::Tag;
  auto as_long = [](TiffWriter&, uint32_t at) { return Tag{330, TiffWriter::kLong, 1, {at}}; };
  auto as_byte = [](TiffWriter&, uint32_t at) { return Tag{330, TiffWriter::kByte, 1, {at}}; };
  // Big-endian, the two shorts 0 and the offset read as one long are the offset.
  auto as_two_shorts = [](TiffWriter&, uint32_t at) { return Tag{330, TiffWriter::kShort, 2, {0, at}}; };
  // A rational's numerator, where the entry points.
  auto as_rational = [](TiffWriter& w, uint32_t at) {
    const size_t where = w.room(8);
    w.put(where, at, 4);
    w.put(where + 4, 1, 4);
    return Tag{330, TiffWriter::kRational, 1, {uint32_t(where)}};
  };
  using marrowvane_test::jpeg_frame;
  using marrowvane_test::tiff_thumbnail_of;
  struct Case {
    std::string name;
    StillFormat format;
    std::string bytes;
    std::string refusal;
  };
  const std::string tiff_refusal = "the TIFF picture is truncated: 16 bytes cannot hold 8000x4000 pixels";
  const Case cases[] = {
      {"a sub-picture before its thumbnail", StillFormat::Tiff, tiff_thumbnail_of(false, true, 8000, 4000, as_long),
       tiff_refusal},
      {"a sub-picture typed BYTE", StillFormat::Tiff, tiff_thumbnail_of(false, false, 8000, 4000, as_byte),
       tiff_refusal},
      {"a sub-picture as two SHORTs", StillFormat::Tiff, tiff_thumbnail_of(true, false, 8000, 4000, as_two_shorts),
       tiff_refusal},
      {"a sub-picture as a RATIONAL", StillFormat::Tiff, tiff_thumbnail_of(false, true, 8000, 4000, as_rational),
       tiff_refusal},
      {"a frame header and no scan", StillFormat::Jpeg, jpeg_frame(0xC2, 8000, 4000, {}),
       "the JPEG picture is truncated: 0 bytes cannot hold 8000x4000 pixels"},
      {"a JPEG-LS scan of fewer bits than rows", StillFormat::Jpeg,
       jpeg_frame(0xF7, 8000, 4000, {std::string(40, '\0')}),
       "the JPEG picture is truncated: 40 bytes cannot hold 8000x4000 pixels"},
      {"a progressive scan of a few bytes", StillFormat::Jpeg, jpeg_frame(0xC2, 8000, 4000, {std::string(64, '\0')}),
       "the JPEG picture is truncated: 64 bytes cannot hold 8000x4000 pixels"},
      {"a lossless scan of a few bytes", StillFormat::Jpeg, jpeg_frame(0xC3, 400, 200, {std::string(600, '\0')}),
       "the JPEG picture is truncated: 600 bytes cannot hold 400x200 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_still(c.format, as_bytes(c.bytes), kLimit);
    if (decoded) ADD_FAILURE() << "decoded to " << decoded->width << "x" << decoded->height;
    else EXPECT_EQ(decoded.error().chain(), c.refusal);
  }

  // The same thumbnails of a picture their bytes can hold lead the decoder to that picture.
  for (auto* sub : {+as_long, +as_byte, +as_two_shorts}) {
    const bool big = sub == +as_two_shorts;
    const std::string tiff = tiff_thumbnail_of(big, sub != +as_byte, 2, 2, sub);
    const auto claims = marrowvane_platform::video::tiff_claims(as_bytes(tiff));
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[1].width, 2u);
    auto decoded = decode_still(StillFormat::Tiff, as_bytes(tiff), kLimit);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->width, 2u);
  }

  // JPEG-LS gets a row's bit from each row: one byte short of them is refused, the bytes
  // themselves are the decoder's to read.
  auto short_of_rows =
      decode_still(StillFormat::Jpeg, as_bytes(jpeg_frame(0xF7, 16, 64, {std::string(7, '\0')})), kLimit);
  ASSERT_FALSE(short_of_rows);
  EXPECT_EQ(short_of_rows.error().chain(), "the JPEG picture is truncated: 7 bytes cannot hold 16x64 pixels");
  auto rows = decode_still(StillFormat::Jpeg, as_bytes(jpeg_frame(0xF7, 16, 64, {std::string(8, '\0')})), kLimit);
  EXPECT_TRUE(rows || rows.error().chain().find("truncated") == std::string::npos) << rows.error().chain();
}

// What a picture takes decoded is bounded as its pixels are: 16-bit samples count twice.
TEST(StillPictures, APictureIsBoundedByTheBytesItTakesDecoded) {
  using marrowvane_test::TiffPicture;
  using marrowvane_test::tiff_single;
  struct Case {
    std::string name;
    TiffPicture shape;
    std::string refusal;  // empty: decodes to its size
  };
  // 1000 pixels allow 4000 bytes: the RGBA picture made of them.
  constexpr uint64_t kPixels = 1000;
  const Case cases[] = {
      {"8-bit RGBA at the limit", {.width = 25, .height = 40, .bits = 8, .samples = 4}, ""},
      {"16-bit RGBA of as many bytes", {.width = 25, .height = 20, .bits = 16, .samples = 4}, ""},
      {"16-bit RGBA a row over", {.width = 25, .height = 21, .bits = 16, .samples = 4},
       "bitmap is 25x21 in 4200 bytes, past the 4000 byte limit"},
      {"16-bit RGB a row over", {.width = 25, .height = 27, .bits = 16, .samples = 3},
       "bitmap is 25x27 in 4050 bytes, past the 4000 byte limit"},
      {"16-bit grey within", {.width = 25, .height = 40, .bits = 16, .samples = 1}, ""},
      {"8-bit RGBA a pixel over", {.width = 1001, .height = 1, .bits = 8, .samples = 4},
       "bitmap is 1001x1, past the 1000 pixel limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool big : {false, true}) {
      const uint64_t size = uint64_t{c.shape.width} * c.shape.height * c.shape.samples * c.shape.bits / 8;
      const std::string tiff = tiff_single(c.shape, std::string(size, '\x41'), big);
      auto decoded = decode_still(StillFormat::Tiff, as_bytes(tiff), kPixels);
      if (!c.refusal.empty()) {
        if (decoded) ADD_FAILURE() << "decoded to " << decoded->width << "x" << decoded->height;
        else EXPECT_EQ(decoded.error().chain(), c.refusal);
      } else if (decoded) {
        EXPECT_EQ(decoded->width, c.shape.width);
        EXPECT_EQ(decoded->height, c.shape.height);
      } else {
        ADD_FAILURE() << decoded.error().chain();
      }
    }
  }
  // The full-size shape: 8000 x 4000 of 16-bit RGBA deflated from zeros is refused undecoded.
  const std::string zeros = marrowvane_test::zlib_zeros(size_t{8000} * 4000 * 8);
  const std::string large =
      tiff_single({.width = 8000, .height = 4000, .bits = 16, .samples = 4, .compression = 8}, zeros);
  auto refused = decode_still(StillFormat::Tiff, as_bytes(large), kLimit);
  ASSERT_FALSE(refused) << "decoded to " << refused->width << "x" << refused->height;
  EXPECT_EQ(refused.error().chain(), "bitmap is 8000x4000 in 256000000 bytes, past the 128000000 byte limit");
}

}  // namespace
