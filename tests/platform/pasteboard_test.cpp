/*
 * Tests turning text/uri-list data into paths and back, and the in-memory pasteboard's reads,
 * refusals and change counter.
 */
#include "platform/pasteboard.h"

#include <gtest/gtest.h>

namespace {

using marrowvane_platform::Copy;
using marrowvane_platform::MemoryPasteboard;
using marrowvane_platform::paths_of_uri_list;
using marrowvane_platform::uri_list_of;
using marrowvane_platform::Wanted;
using Paths = std::vector<std::filesystem::path>;

// Only file URIs with an empty or localhost host are kept; a bad escape or a NUL drops that one
// entry, not the whole list.
TEST(UriList, OnlyLocalFileEntriesBecomePaths) {
  struct Case {
    const char* what;
    std::string list;
    Paths want;
  };
  const std::vector<Case> cases = {
      {"escapes undone", "file:///tmp/a%20b/%C3%A9.txt\r\n", {"/tmp/a b/\xC3\xA9.txt"}},
      {"localhost is this computer", "file://localhost/etc/x\n", {"/etc/x"}},
      {"another host is not", "file://server/share/x\r\n", {}},
      {"comments and other schemes", "# c\r\nhttp://x/y\r\nfile:///a\r\n", {"/a"}},
      {"a broken escape leaves the entry out", "file:///a%zz\r\nfile:///b%2\r\nfile:///c\r\n", {"/c"}},
      {"a NUL is never part of a path", "file:///a%00b\r\n", {}},
      {"nor a raw one", std::string("file:///a\0b\r\nfile:///c\r\n", 24), {"/c"}},
      {"no final line end", "file:///a\r\nfile:///b", {"/a", "/b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_of_uri_list(c.list), c.want) << c.what;
}

TEST(UriList, AnyPathSurvivesTheRoundTrip) {
  const Paths paths = {"/tmp/plain.txt", "/tmp/sp ace/%25/#hash?q", std::string("/tmp/\xFF\xFE not utf8"),
                       "/tmp/line\r\nbreak"};
  const std::string list = uri_list_of(paths);
  // Four paths give exactly four line ends, so the CR LF inside the last path must be escaped
  // rather than written raw.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4);
  EXPECT_EQ(paths_of_uri_list(list), paths);
}

TEST(MemoryPasteboard, ReadsTheWantedFormsWithinTheirBoundsAndCountsChanges) {
  MemoryPasteboard board;
  ASSERT_TRUE(board.write(Copy{.text = "hello", .html = "<b>hi</b>", .png = std::vector<uint8_t>{1, 2}}));
  EXPECT_EQ(board.change_count(), 1u);
  // A default Wanted reads only the text.
  EXPECT_EQ(board.read({}), Copy{.text = "hello"});
  EXPECT_EQ(board.read(Wanted{.text = false, .html = true, .png = true}),
            (Copy{.html = "<b>hi</b>", .png = std::vector<uint8_t>{1, 2}}));
  // With max_text 4, the 5-byte "hello" is left out.
  EXPECT_FALSE(board.read(Wanted{.max_text = 4}).text.has_value());
  board.refuse_writes("refused");
  EXPECT_FALSE(board.write(Copy{.text = "x"}));
  // A refused write leaves both the contents and the change count as they were.
  EXPECT_EQ(board.current().text, "hello");
  // A copy made by another program also advances the change count.
  board.copy_elsewhere(Copy{.files = {"/a"}});
  EXPECT_EQ(board.change_count(), 2u);
  EXPECT_EQ(board.read(Wanted{.text = true, .files = true}).files, Paths{"/a"});
}

}  // namespace
