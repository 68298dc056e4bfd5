#include <gtest/gtest.h>

#include "platform/x11/pasteboard.h"
// Before the client, which takes back Xlib's Status that these X headers need.
#include "tests/platform/xvfb.h"
#include "tests/platform/clipboard_client.h"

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

TEST(X11PasteboardHtml, Utf16IsConvertedAndUtf8LeftAlone) {
  using marrowvane_platform::x11::html_as_utf8;
  EXPECT_EQ(html_as_utf8("<b>\xC3\xA9</b>"), "<b>\xC3\xA9</b>");
  EXPECT_EQ(html_as_utf8(std::string("\xFE\xFF\0<\0b", 6)), "<b");
  EXPECT_EQ(html_as_utf8(std::string("<\0b\0", 4)), "<b");
  // A lone surrogate becomes U+FFFD.
  EXPECT_EQ(html_as_utf8(std::string("\xFF\xFE\x3D\xD8<\0", 6)), "\xEF\xBF\xBD<");
}

}  // namespace
