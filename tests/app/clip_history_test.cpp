// The clipboard history's bounds, repeat check and state changes, and the texts that describe
// copies in it.
#include <gtest/gtest.h>

#include "app/runtime/clipboard/clip_history.h"
#include "app/clipboard_texts.h"

namespace {

namespace ch = marrowvane::clip_history;
namespace clipboard = marrowvane::clipboard;
using marrowvane::ipc::TransferState;
using marrowvane_core::protocol::ClipItem;
using Kind = TransferState::Kind;

// Every entry has the same name and text, so each test varies only the peer, the state, the
// direction and the linked offer.
ch::NewEntry entry(std::string peer, TransferState state, ch::ClipDirection dir = ch::ClipDirection::out,
                   ch::EntryLink link = {}) {
  return ch::NewEntry{.direction = dir,
                      .peer = std::move(peer),
                      .peer_name = "Bee",
                      .what = "Text",
                      .detail = "“hi” · 2 characters",
                      .state = std::move(state),
                      .link = std::move(link)};
}

// The flag comes first, then the offer's sequence number and the item indices the entry covers.
ch::EntryLink offer(uint64_t seq, std::set<uint16_t> items, bool files = false) {
  return {ch::EntryLink::Offer{files, seq, std::move(items)}};
}

// An image copy of `n` zero bytes; only its size matters to the bound.
ch::StoredCopy bytes(size_t n) {
  return {ch::StoredCopy::Image{"h", std::make_shared<const std::vector<uint8_t>>(n)}};
}

// The 101st entry pushes out the first, so ids run from 2 to 101, and emptying the list does not
// reset the next number, which is 102.
TEST(ClipHistory, KeepsAHundredEntriesAndItsNumbersGoOnAfterEmptying) {
  ch::ClipHistory h;
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(ch::entry_for_items(h, entry("B", {}), 5));
  ASSERT_EQ(h.entries.size(), 100u);
  EXPECT_EQ(h.entries.front().row.id, 2u);
  EXPECT_EQ(h.entries.back().row.id, 101u);
  EXPECT_EQ(h.entries.back().row.when_ms, 5u);
  h.entries.clear();
  ch::entry_for_items(h, entry("B", {}), 5);
  EXPECT_EQ(h.entries.back().row.id, 102u);
}

// Only the same peer with the same skip note counts as a repeat, and only against the newest eight
// entries.
TEST(ClipHistory, ASkippedCopyIsRecordedOnceWhileAmongTheNewestEight) {
  ch::ClipHistory h;
  const auto skipped = TransferState::skipped("private");
  EXPECT_TRUE(ch::entry_for_items(h, entry("B", skipped), 0));
  EXPECT_FALSE(ch::entry_for_items(h, entry("B", skipped), 0));
  EXPECT_EQ(h.next_id, 2u) << "a dropped entry takes no number";
  // Another note, another peer, or a failure is a new entry.
  EXPECT_TRUE(ch::entry_for_items(h, entry("B", TransferState::skipped("paused")), 0));
  EXPECT_TRUE(ch::entry_for_items(h, entry("C", skipped), 0));
  // Failures are never merged: the same failure twice makes two entries.
  EXPECT_TRUE(ch::entry_for_items(h, entry("B", TransferState::failed("x")), 0));
  EXPECT_TRUE(ch::entry_for_items(h, entry("B", TransferState::failed("x")), 0));
  for (int i = 0; i < 3; ++i) ch::entry_for_items(h, entry("D", {}), 0);
  // The first is now the eighth newest: still a repeat.
  EXPECT_FALSE(ch::entry_for_items(h, entry("B", skipped), 0));
  // Entries now hold B skipped, B paused, C skipped, two B failures and four D; this fifth D is
  // what leaves the first entry ninth newest.
  ch::entry_for_items(h, entry("D", {}), 0);
  EXPECT_TRUE(ch::entry_for_items(h, entry("B", skipped), 0));
}

// 40 MiB and 30 MiB together pass 64 MiB, so the older copy goes and its row can no longer be
// copied.
TEST(ClipHistory, KeptCopiesStayWithinSixtyFourMebibytesOldestDroppedFirst) {
  ch::ClipHistory h;
  ch::entry_for_items(h, entry("B", {}), 0);
  ch::push(h, bytes(40 << 20));
  ch::entry_for_items(h, entry("B", {}), 0);
  ch::push(h, bytes(30 << 20));
  auto rows = ch::publish(h);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].can_copy);
  EXPECT_TRUE(rows[1].can_copy);
  ch::push(h, ch::StoredCopy{ch::StoredCopy::Files{{{"/p/a", "abc"}}}});
  // The expected 7 equals the path's 4 characters plus the hash's 3.
  EXPECT_EQ(h.entries.back().copy->size(), 7u);

  ch::ClipHistory alone;
  ch::entry_for_items(alone, entry("B", {}), 0);
  // One byte over 64 MiB.
  ch::push(alone, bytes((64 << 20) + 1));
  EXPECT_FALSE(alone.entries.back().copy) << "a copy larger than the bound alone is not kept";
}

// Lookups match direction, peer, offer number and item index; item 1 lies in both offers and the
// newer entry (id 2) is found, while item 0 lies only in the first.
TEST(ClipHistory, FindSetStateAndPasteOutcomes) {
  ch::ClipHistory h;
  ch::entry_for_items(h, entry("B", {}, ch::ClipDirection::out, offer(7, {0, 1})), 0);
  ch::entry_for_items(h, entry("B", {}, ch::ClipDirection::out, offer(7, {1})), 0);
  EXPECT_EQ(ch::find(h, ch::ClipDirection::out, "B", 7, 1)->row.id, 2u);
  EXPECT_EQ(ch::find(h, ch::ClipDirection::out, "B", 7, 0)->row.id, 1u);
  EXPECT_EQ(ch::find(h, ch::ClipDirection::in, "B", 7, 0), nullptr);
  EXPECT_EQ(ch::find(h, ch::ClipDirection::out, "C", 7, 0), nullptr);
  // An outgoing entry fails even when done; a failed one stays as it is.
  h.entries[0].row.state.kind = Kind::done;
  EXPECT_TRUE(ch::set_entry_state(h, ch::ClipDirection::out, "B", 7, 0, "gone"));
  EXPECT_EQ(h.entries[0].row.state, TransferState::failed("gone"));
  EXPECT_FALSE(ch::set_entry_state(h, ch::ClipDirection::out, "B", 7, 0, "again"));

  ch::entry_for_items(h, entry("B", {Kind::moving}, ch::ClipDirection::in, offer(9, {0})), 0);
  // The incoming entry fails with the reason behind a fixed prefix and keeps the copy it was
  // given.
  EXPECT_TRUE(ch::note_paste_failure(h, "B", 9, 0, "no display", bytes(3)));
  EXPECT_EQ(h.entries.back().row.state, TransferState::failed("could not put it on the clipboard: no display"));
  EXPECT_TRUE(h.entries.back().copy);
  EXPECT_FALSE(ch::note_paste_failure(h, "B", 9, 0, std::nullopt, bytes(3))) << "settled already";
}

TEST(ClipHistory, FilesPlacedSettleAnIncomingFilesEntryWithTheTransferNote) {
  ch::ClipHistory h;
  ch::entry_for_items(h, entry("B", {Kind::moving}, ch::ClipDirection::in, offer(3, {0, 1, 2}, true)), 0);
  // An incoming files entry stays moving here, and the note is not lost: it returns in the text
  // once the files are placed.
  EXPECT_FALSE(ch::set_entry_state(h, ch::ClipDirection::in, "B", 3, 1, "the sender gave up"));
  EXPECT_EQ(h.entries.back().row.state.kind, Kind::moving);
  // Two of three files placed gives a failure that says how many arrived, includes the earlier
  // note and says the rest can be pasted.
  EXPECT_TRUE(ch::note_files_placed(h, "B", 3, {{"/s/a", "h1"}, {"/s/b", "h2"}}, 1, std::nullopt));
  EXPECT_EQ(h.entries.back().row.state,
            TransferState::failed("only 2 of 3 arrived (the sender gave up); those are ready to paste"));
  EXPECT_TRUE(h.entries.back().copy);

  ch::entry_for_items(h, entry("B", {Kind::moving}, ch::ClipDirection::in, offer(4, {0}, true)), 0);
  EXPECT_TRUE(ch::note_files_placed(h, "B", 4, {}, 1, std::nullopt));
  EXPECT_EQ(h.entries.back().row.state, TransferState::failed("it did not arrive"));
  ch::entry_for_items(h, entry("B", {Kind::moving}, ch::ClipDirection::in, offer(5, {0}, true)), 0);
  EXPECT_TRUE(ch::note_files_placed(h, "B", 5, {{"/s/c", "h3"}}, 0, "no owner"));
  EXPECT_EQ(h.entries.back().row.state, TransferState::failed("could not put them on the clipboard: no owner"));
  ch::entry_for_items(h, entry("B", {Kind::moving}, ch::ClipDirection::in, offer(6, {0}, true)), 0);
  EXPECT_TRUE(ch::note_files_placed(h, "B", 6, {{"/s/d", "h4"}}, 0, std::nullopt));
  EXPECT_EQ(h.entries.back().row.state.kind, Kind::done);
  // An offer with no entry changes nothing.
  EXPECT_FALSE(ch::note_files_placed(h, "B", 99, {}, 0, std::nullopt));
}

TEST(ClipHistory, AHiddenEntryCountsButIsNotPublished) {
  ch::ClipHistory h;
  ch::entry_for_items(h, entry("B", {}), 0);
  ch::entry_for_items(h, entry("C", {}), 0);
  h.entries.front().hidden = true;
  const auto rows = ch::publish(h);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].peer, "C");
}

// Below 1024 plain bytes; KB are rounded to whole numbers (1536 gives 2); from 1 MiB up, one
// decimal. 1048575 is 1023.999 KB, which rounds to 1024 KB rather than switching units.
TEST(ClipboardTexts, SizesInStepsOf1024) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},        {1, "1 bytes"},          {1023, "1023 bytes"},     {1024, "1 KB"},
      {1536, "2 KB"},        {1048575, "1024 KB"},    {1048576, "1.0 MB"},      {1073741824, "1.0 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(clipboard::byte_size(n), text) << n;
  // `megabytes` never switches to GB: 3 GiB is 3072.0 MB.
  EXPECT_EQ(clipboard::megabytes(uint64_t{3} << 30), "3072.0 MB");
}

TEST(ClipboardTexts, RowsOfACopyAndTheBeginningOfAText) {
  auto file = [](std::string name) { return ClipItem(ClipItem::File{.name = name, .len = 512, .hash = name + "#"}); };
  const std::vector<ClipItem> items = {
      ClipItem(ClipItem::Rich{.format = marrowvane_core::protocol::RichFormat::Text, .len = 5, .hash = "t"}),
      ClipItem(ClipItem::Rich{.format = marrowvane_core::protocol::RichFormat::Html, .len = 2048, .hash = "h"}),
      file("a"), file("b"), file("c"), file("d"),
      ClipItem(ClipItem::Image{.width = 4, .height = 3, .len = 48, .hash = "i"})};
  // The four files merge into one row naming the first three with a total of 4 × 512 = 2048 bytes,
  // shown as 2 KB; each row keeps its items' indices, the image's being 6, and their hashes.
  const auto rows = clipboard::describe_items(items);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (clipboard::ItemRow{"Text", "5 bytes", {0}, false, {"t"}}));
  EXPECT_EQ(rows[1].what, "Formatted text");
  EXPECT_EQ(rows[2], (clipboard::ItemRow{"Image", "4 × 3 · 48 bytes", {6}, false, {"i"}}));
  EXPECT_EQ(rows[3], (clipboard::ItemRow{"4 files", "a, b, c, and 1 more · 2 KB", {2, 3, 4, 5}, true, {"a#", "b#", "c#", "d#"}}));
  EXPECT_EQ(clipboard::describe_items({file("x")}).front().detail, "x · 512 bytes");

  // Leading blank lines and spaces are skipped and the ellipsis marks text after the first line;
  // the count covers the whole string: 2 + 2 + 11 + 2 + 1 + 6 = 24.
  EXPECT_EQ(clipboard::text_label("\n\n  hello world  \nsecond"), "“hello world…” · 24 characters");
  EXPECT_EQ(clipboard::text_label(""), "“” · 0 characters");
  // Counts characters, not bytes: é is two bytes in UTF-8 but one character, so the singular is
  // used.
  EXPECT_EQ(clipboard::text_label("é"), "“é” · 1 character");
  // The preview stops at 80 characters.
  EXPECT_EQ(clipboard::text_label(std::string(81, 'x')), "“" + std::string(80, 'x') + "…” · 81 characters");
  // A trailing line break leaves no ellipsis, though its two characters are still counted.
  EXPECT_EQ(clipboard::text_label("one\r\n"), "“one” · 5 characters");
}

TEST(ClipTexts, PauseLengths) {
  // Whole hours from 60 on are given in hours; 90 is not a whole hour, so it stays in minutes.
  const std::pair<uint32_t, const char*> cases[] = {{0, "for no time"},      {1, "for a minute"},
                                                    {2, "for 2 minutes"},    {59, "for 59 minutes"},
                                                    {60, "for an hour"},     {90, "for 90 minutes"},
                                                    {120, "for 2 hours"},    {180, "for 3 hours"}};
  for (const auto& [minutes, text] : cases) EXPECT_EQ(clipboard::pause_length(minutes), text) << minutes;
}

}  // namespace
