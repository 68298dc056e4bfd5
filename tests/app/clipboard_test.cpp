// The clipboard's writers and its PNG decoding: pictures within the pixel limit decode to 8-bit
// RGBA whatever their depth and colour type; a file list that no longer exists leaves the
// clipboard cleared rather than holding what was there before.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <fstream>

#include "app/runtime/clipboard/clipboard.h"
#include "platform/pasteboard.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace clipboard = marrowvane::clipboard;

// A PNG as libpng writes it; with no rows given, every pixel is 0.
struct PngSpec {
  // The default 1×1 size means a spec that sets only the width gives a single row, which is why
  // the decode cases below expect a height of 1.
  uint32_t width = 1, height = 1;
  int depth = 8;
  int colour = PNG_COLOR_TYPE_RGBA;
  // Used only with PNG_COLOR_TYPE_PALETTE, where each row byte is an index into this list.
  std::vector<png_color> palette;
  // One alpha value per palette index, starting at index 0; indices past its end stay fully
  // opaque.
  std::vector<png_byte> transparency;
  // One byte vector per row, already packed for the chosen depth and colour type; when not empty,
  // it must hold `height` rows.
  std::vector<std::vector<uint8_t>> rows;
};

// Builds the PNG in memory: the write callback appends each block libpng produces to `out`. Any
// libpng error jumps back to the setjmp, which frees both structs and returns an empty vector; the
// cases below check for that.
std::vector<uint8_t> make_png(PngSpec spec) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        bytes->insert(bytes->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, spec.width, spec.height, spec.depth, spec.colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  if (!spec.transparency.empty())
    png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
  png_write_info(png, info);
  // The blank row's size comes from libpng's row length for the header just set, so an 8000-wide
  // 8-bit RGBA picture reuses one row of 32,000 zero bytes.
  std::vector<uint8_t> blank(spec.rows.empty() ? png_get_rowbytes(png, info) : 0);
  for (uint32_t y = 0; y < spec.height; ++y) png_write_row(png, spec.rows.empty() ? blank.data() : spec.rows[y].data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// 8000 × 4001 is 32,008,000 pixels, 8,000 past the limit, so decoding must refuse it with that
// message.
TEST(ClipboardDecodePng, ThePixelLimitIsCheckedFromTheHeaderAlone) {
  const auto over = clipboard::decode_png(make_png({.width = 8000, .height = 4001}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "bitmap is 8000x4001, past the 32000000 pixel limit") << over.error().chain();
  // 31,998,000 pixels pass the limit and decode.
  const auto within = clipboard::decode_png(make_png({.width = 6000, .height = 5333}));
  ASSERT_TRUE(within) << within.error().chain();
  EXPECT_EQ(within->pixels.size(), size_t{6000} * 5333 * 4);
  // Three bytes that are not a PNG fail at the header, before any size check.
  const auto not_png = clipboard::decode_png(std::vector<uint8_t>{'n', 'o', 't'});
  ASSERT_FALSE(not_png);
  EXPECT_EQ(not_png.error().message(), "reading PNG header");
}

TEST(ClipboardDecodePng, DepthsAndColourTypesBecomeEightBitRgba) {
  struct Case {
    const char* what;
    PngSpec png;
    std::vector<uint8_t> rgba;
  };
  // Each case pairs a spec with its expected 8-bit RGBA. In the 16-bit case, the first pixel is
  // R=0xFFFF, G=0, B=0, A=0xFFFF and becomes 255,0,0,255. In the palette case, index 0 takes the
  // single tRNS alpha of 128 and index 1 stays at 255.
  const std::vector<Case> cases = {
      {"16-bit RGBA",
       {.width = 2, .depth = 16, .rows = {{0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}}},
       {255, 0, 0, 255, 0, 0, 255, 0}},
      {"a palette with transparency",
       {.width = 2,
        .colour = PNG_COLOR_TYPE_PALETTE,
        .palette = {{255, 0, 0}, {0, 255, 0}},
        .transparency = {128},
        .rows = {{0, 1}}},
       {255, 0, 0, 128, 0, 255, 0, 255}},
      {"grey", {.width = 2, .colour = PNG_COLOR_TYPE_GRAY, .rows = {{7, 200}}}, {7, 7, 7, 255, 200, 200, 200, 255}},
      {"RGB", {.width = 1, .colour = PNG_COLOR_TYPE_RGB, .rows = {{1, 2, 3}}}, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    const auto png = make_png(c.png);
    ASSERT_FALSE(png.empty()) << c.what;
    const auto decoded = clipboard::decode_png(png);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().chain();
    EXPECT_EQ(decoded->width, c.png.width) << c.what;
    EXPECT_EQ(decoded->height, 1u) << c.what;
    EXPECT_EQ(decoded->pixels, c.rgba) << c.what;
  }
}

// A picture read as pixels (one another program offered only as BMP, TIFF or JPEG) travels as
// a PNG of the same pixels, encoded once while they stay the same; what cannot be shared says why.
TEST(ClipboardImageOfPixels, PixelsBecomeOnePngReusedWhileTheyStayTheSame) {
  // 3 × 2 pixels at 4 bytes each is 24 bytes, filled with varying values so a wrong byte order
  // would show.
  marrowvane_platform::Pixels pixels{.width = 3, .height = 2};
  for (int i = 0; i < 3 * 2 * 4; ++i) pixels.rgba.push_back(static_cast<uint8_t>(i * 41 + 7));
  const auto first = clipboard::image_of_pixels(pixels);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->width, 3u);
  EXPECT_EQ(first->height, 2u);
  const auto decoded = clipboard::decode_png(*first->png);
  ASSERT_TRUE(decoded) << decoded.error().chain();
  EXPECT_EQ(decoded->pixels, pixels.rgba);
  const auto again = clipboard::image_of_pixels(pixels);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->png, first->png) << "the same pixels are not encoded again";
  EXPECT_EQ(again->hash, first->hash);
  // Flipping one bit of one byte is enough to give a different hash.
  pixels.rgba[0] ^= 1;
  const auto changed = clipboard::image_of_pixels(pixels);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->hash, first->hash);

  // The cases follow the order of the checks: zero area first, then the pixel product against
  // 32,000,000, then the byte count against width × height × 4.
  const std::pair<marrowvane_platform::Pixels, std::string> refused[] = {
      {{.width = 0, .height = 5}, "bitmap has no pixels"},
      {{.width = 6000, .height = 6000}, "bitmap is 6000x6000, past the 32000000 pixel limit"},
      // Exactly the limit passes the pixel check and meets the next one.
      {{.width = 32'000'000, .height = 1}, "bitmap is 0 bytes, expected 128000000"},
      {{.width = 2, .height = 2, .rgba = std::vector<uint8_t>(15)}, "bitmap is 15 bytes, expected 16"},
  };
  for (const auto& [bad, why] : refused) {
    const auto image = clipboard::image_of_pixels(bad);
    ASSERT_FALSE(image) << why;
    EXPECT_EQ(image.error().message(), why);
  }
  // The refusals left the last picture encoded in place.
  EXPECT_EQ(clipboard::image_of_pixels(pixels)->png, changed->png);
}

TEST(ClipboardImageOfPng, APngGoesAsItCameWithinThePixelLimit) {
  const auto png = make_png({.width = 4, .height = 3});
  const auto image = clipboard::image_of_png(png);
  ASSERT_TRUE(image) << image.error().chain();
  EXPECT_EQ(*image->png, png);
  EXPECT_EQ(image->width, 4u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(clipboard::image_of_png(make_png({.width = 8000, .height = 4001})).error().message(),
            "bitmap is 8000x4001, past the 32000000 pixel limit");
  EXPECT_EQ(clipboard::image_of_png({'n', 'o', 't'}).error().message(), "reading PNG header");
}

// A list where every path is missing fails and clears the board; in a mixed list, only the missing
// paths are dropped.
TEST(ClipboardSetFiles, FilesThatAreGoneLeaveTheClipboardClearedAndTheRestKeepTheirOrder) {
  marrowvane_test::TempDir dir("mv-clipboard");
  marrowvane_platform::MemoryPasteboard board;
  std::ofstream(dir.path() / "a.txt") << "a";
  std::ofstream(dir.path() / "b.txt") << "b";
  // Text is placed first, as if another program had copied it, so the failed call below can be
  // seen to clear it rather than keep it.
  board.copy_elsewhere(marrowvane_platform::Copy{.text = "before"});
  const auto gone = clipboard::set_files(board, {dir.path() / "gone.txt"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "setting clipboard files");
  EXPECT_FALSE(board.current().text.has_value());
  EXPECT_TRUE(board.current().files.empty());

  // The missing entry in the middle is skipped; b still comes before a, and both come back as
  // canonical paths.
  ASSERT_TRUE(clipboard::set_files(board, {dir.path() / "b.txt", dir.path() / "gone.txt", dir.path() / "a.txt"}));
  EXPECT_EQ(board.current().files,
            (std::vector<fs::path>{fs::canonical(dir.path() / "b.txt"), fs::canonical(dir.path() / "a.txt")}));
}

}  // namespace
