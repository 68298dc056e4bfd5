#include <gtest/gtest.h>

#include "platform/x11/pasteboard.h"
// Before the client, which takes back Xlib's Status that these X headers need.
#include "tests/platform/xvfb.h"
#include "tests/platform/clipboard_client.h"
#include "tests/platform/still_pictures.h"

namespace {

using marrowvane_test::ClipboardClient;
using marrowvane_platform::Copy;
using marrowvane_platform::Wanted;
using marrowvane_platform::x11::X11Pasteboard;
using namespace std::chrono_literals;

std::string big(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

class X11PasteboardTest : public ::testing::Test {
 protected:
  marrowvane_test::Xvfb server{320, 240};
};

TEST_F(X11PasteboardTest, OtherProgramsReadEveryFormWeWriteSmallOrInPieces) {
  auto board = X11Pasteboard::open(server.display());
  ASSERT_TRUE(board.has_value()) << board.error().chain();
  const std::string text = "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93";
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  const uint64_t before = (*board)->change_count();
  ASSERT_TRUE((*board)->write(Copy{.text = text, .html = "<b>bold</b>", .png = png,
                                   .files = {"/tmp/a b/c%d.txt", "/tmp/x"}}));
  ClipboardClient other(server.display());
  auto targets = other.ask("TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->first, "ATOM");
  EXPECT_EQ(other.ask("UTF8_STRING"), std::make_pair(std::string("UTF8_STRING"), text));
  EXPECT_EQ(other.ask("text/html"), std::make_pair(std::string("text/html"), std::string("<b>bold</b>")));
  EXPECT_EQ(other.ask("image/png")->second, std::string(png.begin(), png.end()));
  EXPECT_EQ(other.ask("text/uri-list")->second, "file:///tmp/a%20b/c%25d.txt\r\nfile:///tmp/x\r\n");
  EXPECT_EQ(other.ask("x-special/gnome-copied-files")->second, "copy\nfile:///tmp/a%20b/c%25d.txt\nfile:///tmp/x");
  EXPECT_FALSE(other.ask("application/x-unknown").has_value());

  // Above 256 KiB the answer comes in pieces, byte-exact.
  const std::string large = big(3'000'000);
  ASSERT_TRUE((*board)->write(Copy{.text = large}));
  auto read = other.ask("UTF8_STRING");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->second.size(), large.size());
  EXPECT_TRUE(read->second == large);
  EXPECT_GT((*board)->change_count(), before);
}

TEST_F(X11PasteboardTest, ReadsAnotherProgramsCopyIncludingPiecesAndUtf16Html) {
  auto board = X11Pasteboard::open(server.display());
  ASSERT_TRUE(board.has_value());
  ClipboardClient other(server.display());
  const std::string large = big(700'000);
  // "<p>é😀</p>" in UTF-16LE with its byte-order mark.
  const std::string html16("\xFF\xFE<\0p\0>\0\xE9\0\x3D\xD8\x00\xDE<\0/\0p\0>\0", 22);
  other.own({{"UTF8_STRING", large},
             {"text/html", html16},
             {"image/png", std::string("\x89PNG", 4)},
             {"text/uri-list", "# comment\r\nfile:///home/u/a%20b.txt\r\nhttp://example.com/x\r\n"}});
  const Copy copy = (*board)->read(Wanted{.text = true, .html = true, .png = true, .files = true});
  EXPECT_TRUE(copy.text == large);
  EXPECT_EQ(copy.html, "<p>\xC3\xA9\xF0\x9F\x98\x80</p>");
  EXPECT_EQ(copy.png, std::vector<uint8_t>({0x89, 'P', 'N', 'G'}));
  EXPECT_EQ(copy.files, std::vector<std::filesystem::path>{"/home/u/a b.txt"});
  // Past a form's bound the form reads as absent; the others still come.
  const Copy bounded = (*board)->read(Wanted{.text = true, .html = true, .max_text = 1000});
  EXPECT_FALSE(bounded.text.has_value());
  EXPECT_TRUE(bounded.html.has_value());
}

TEST_F(X11PasteboardTest, ASilentOwnerOrAStalledReaderCostsAtMostTheirTimeOuts) {
  auto board = X11Pasteboard::open(server.display());
  ASSERT_TRUE(board.has_value());
  {
    ClipboardClient silent(server.display());
    silent.own({{"UTF8_STRING", "never"}}, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE((*board)->read({}).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A program that starts a piece-by-piece read and never goes on leaves us answering others.
  ASSERT_TRUE((*board)->write(Copy{.text = big(1'000'000)}));
  ClipboardClient stalled(server.display());
  EXPECT_EQ(stalled.ask("UTF8_STRING", false)->first, "INCR");
  ClipboardClient other(server.display());
  EXPECT_EQ(other.ask("UTF8_STRING")->second.size(), 1'000'000u);
  // Another program taking the clipboard ends what we served.
  other.own({{"UTF8_STRING", "theirs"}});
  EXPECT_EQ((*board)->read({}).text, "theirs");
}

// Text that is not UTF-8 is repaired as it is read, so a peer gets U+FFFD where the bad bytes
// were, never fewer characters.
TEST_F(X11PasteboardTest, TextThatIsNotUtf8IsRepairedAsItIsRead) {
  auto board = X11Pasteboard::open(server.display());
  ASSERT_TRUE(board.has_value());
  ClipboardClient other(server.display());
  other.own({{"UTF8_STRING", "caf\xE9 \xC3 ok \xFF\xFE."}});
  EXPECT_EQ((*board)->read({}).text, "caf\xEF\xBF\xBD \xEF\xBF\xBD ok \xEF\xBF\xBD\xEF\xBF\xBD.");
}

// An owner that hands over a large copy piece by piece, each piece in time, has a limit for the
// whole: past it the form reads as absent, and the reason is given for the file list.
TEST_F(X11PasteboardTest, AnOwnerFeedingPiecesSlowlyIsGivenUpAtTheLimitForTheWhole) {
  const std::string list = "file:///tmp/" + std::string(320 * 1024, 'f') + "\r\n";
  for (const auto whole : {400ms, 10'000ms}) {
    auto board = X11Pasteboard::open(server.display(), whole);
    ASSERT_TRUE(board.has_value());
    ClipboardClient other(server.display());
    // Ten pieces, each 100 ms after the last was taken.
    other.own({{"text/uri-list", list}}, false, 100ms);
    const auto start = std::chrono::steady_clock::now();
    const Copy copy = (*board)->read(Wanted{.text = false, .files = true, .max_files = 1u << 20});
    const auto took = std::chrono::steady_clock::now() - start;
    if (whole == 400ms) {
      EXPECT_TRUE(copy.files.empty());
      EXPECT_EQ(copy.files_unread, "its pieces took longer than 400 ms in all");
      EXPECT_LT(took, 900ms);
    } else {
      EXPECT_EQ(copy.files.size(), 1u) << copy.files_unread.value_or("");
      EXPECT_FALSE(copy.files_unread.has_value());
    }
  }
}

// A picture offered only as TIFF, BMP or JPEG is read as its pixels: the lossless forms give
// every pixel back, JPEG close to it; PNG, when also offered, is taken as it is.
TEST_F(X11PasteboardTest, APictureOfferedWithoutPngIsReadAsItsPixels) {
  using marrowvane_platform::video::StillFormat;
  auto board = X11Pasteboard::open(server.display());
  ASSERT_TRUE(board.has_value());
  constexpr uint32_t kW = 37, kH = 21;
  struct Case {
    const char* target;
    StillFormat format;
    bool alpha;
    int tolerance;
  };
  for (const Case& c : {Case{"image/bmp", StillFormat::Bmp, false, 0}, Case{"image/bmp", StillFormat::Bmp, true, 0},
                        Case{"image/tiff", StillFormat::Tiff, true, 0}, Case{"image/tiff", StillFormat::Tiff, false, 0},
                        Case{"image/jpeg", StillFormat::Jpeg, false, 6}}) {
    SCOPED_TRACE(std::string(c.target) + (c.alpha ? " with alpha" : ""));
    const auto rgba = marrowvane_test::test_pattern(kW, kH, c.alpha);
    const std::string encoded = marrowvane_test::encode_still(c.format, rgba, kW, kH, c.alpha);
    ASSERT_FALSE(encoded.empty());
    ClipboardClient other(server.display());
    other.own({{c.target, encoded}});
    const Copy copy = (*board)->read(Wanted{.text = false, .png = true});
    EXPECT_FALSE(copy.png.has_value());
    ASSERT_TRUE(copy.pixels.has_value()) << copy.image_unread.value_or("");
    EXPECT_EQ(copy.pixels->width, kW);
    EXPECT_EQ(copy.pixels->height, kH);
    ASSERT_EQ(copy.pixels->rgba.size(), rgba.size());
    int worst = 0;
    for (size_t i = 0; i < rgba.size(); ++i) worst = std::max(worst, std::abs(int(copy.pixels->rgba[i]) - int(rgba[i])));
    EXPECT_LE(worst, c.tolerance);
  }
  {
    ClipboardClient other(server.display());
    other.own({{"image/bmp", "not a picture"}});
    const Copy copy = (*board)->read(Wanted{.text = false, .png = true});
    EXPECT_FALSE(copy.pixels.has_value());
    EXPECT_TRUE(copy.image_unread.value_or("").starts_with("the BMP picture did not decode")) << copy.image_unread.value_or("");
  }
  {
    // A header that claims 6000 x 6000 pixels is refused before they are made.
    std::string bmp = marrowvane_test::encode_still(StillFormat::Bmp, marrowvane_test::test_pattern(4, 4, false), 4, 4, false);
    ASSERT_GE(bmp.size(), 26u);
    for (size_t at : {18, 22}) {
      const uint32_t side = 6000;
      for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(side >> (8 * i));
    }
    ClipboardClient other(server.display());
    other.own({{"image/bmp", bmp}});
    const Copy copy = (*board)->read(Wanted{.text = false, .png = true});
    EXPECT_FALSE(copy.pixels.has_value());
    EXPECT_EQ(copy.image_unread, "bitmap is 6000x6000, past the 32000000 pixel limit");
  }
  {
    ClipboardClient other(server.display());
    other.own({{"image/bmp", "BM"}, {"image/png", std::string("\x89PNG", 4)}});
    const Copy copy = (*board)->read(Wanted{.text = false, .png = true});
    EXPECT_EQ(copy.png, std::vector<uint8_t>({0x89, 'P', 'N', 'G'}));
    EXPECT_FALSE(copy.pixels.has_value());
  }
}

TEST(X11PasteboardHtml, Utf16IsConvertedAndUtf8LeftAlone) {
  using marrowvane_platform::x11::html_as_utf8;
  EXPECT_EQ(html_as_utf8("<b>\xC3\xA9</b>"), "<b>\xC3\xA9</b>");
  EXPECT_EQ(html_as_utf8(std::string("\xFE\xFF\0<\0b", 6)), "<b");
  EXPECT_EQ(html_as_utf8(std::string("<\0b\0", 4)), "<b");
  // A lone surrogate becomes U+FFFD.
  EXPECT_EQ(html_as_utf8(std::string("\xFF\xFE\x3D\xD8<\0", 6)), "\xEF\xBF\xBD<");
}

}  // namespace
