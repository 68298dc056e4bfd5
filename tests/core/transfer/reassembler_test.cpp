/*
 * Tests mt::Reassembler on its own, with a ManualClock driving expiry and a writer callback that
 * throws reports away. Items are registered either with expect, which keeps them in memory, or
 * with expect_file, which backs them with a partial path. on_chunk then returns an Outcome whose
 * variant says whether the chunk was ignored, moved progress on, completed the item or failed it.
 * park_peer, resume_peer and expire act on whatever partials remain.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/transfer/reassembler.h"
#include "transfer_support.h"

namespace transfer_test {
namespace {

protocol::Blob blob(uint64_t seq, uint16_t item, uint32_t chunk, std::vector<uint8_t> data) {
  return protocol::Blob{seq, item, chunk, std::move(data)};
}

// Piece n is bytes n*65,536 up to the smaller of the size and (n+1)*65,536, matching the chunk cut
// used in the incoming tests.
std::vector<uint8_t> piece(const std::vector<uint8_t>& data, uint32_t chunk) {
  const size_t start = size_t{chunk} * 65'536;
  return {data.begin() + start, data.begin() + std::min(data.size(), start + 65'536)};
}

// Returns a placeholder text for non-failures, so a mismatch prints something readable.
std::string failure(const mt::Outcome& o) {
  auto* f = std::get_if<mt::Outcome::Failed>(&o.value);
  return f ? f->reason : "<not a failure>";
}

class ReassemblerTest : public ::testing::Test {
 protected:
  ReassemblerTest() { mc::clock::set_current(&clock); }
  ~ReassemblerTest() override { mc::clock::set_current(nullptr); }
  mc::clock::ManualClock clock;
  TempDir dir;
  // File items' disk results are dropped here; these tests check only what on_chunk and expire
  // return.
  mt::Reassembler r{[](mt::writer::Written) {}};
};

TEST_F(ReassemblerTest, MemoryItemsCheckOrderLengthAndHash) {
  const auto data = bytes_of(2 * 65'536 + 3);
  r.expect("p", 1, 0, text_item(data));
  // Item 5 of send 1 was never expected, so its chunk is ignored.
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 5, 0, {}), {}).value));
  auto first = r.on_chunk("p", blob(1, 0, 0, piece(data, 0)), {});
  ASSERT_TRUE(std::holds_alternative<mt::Outcome::Progress>(first.value));
  // received is the byte count so far: one full chunk.
  EXPECT_EQ(std::get<mt::Outcome::Progress>(first.value).received, 65'536u);
  // Skipping chunk 1 fails the item and removes it.
  EXPECT_EQ(failure(r.on_chunk("p", blob(1, 0, 2, piece(data, 2)), {})), "chunk 2 arrived where 1 was expected");
  // The item is gone after a failure: later chunks belong to nothing.
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 0, 1, piece(data, 1)), {}).value));

  r.expect("p", 2, 0, text_item(data));
  r.on_chunk("p", blob(2, 0, 0, piece(data, 0)), {});
  r.on_chunk("p", blob(2, 0, 1, piece(data, 1)), {});
  auto done = r.on_chunk("p", blob(2, 0, 2, piece(data, 2)), {});
  ASSERT_TRUE(std::holds_alternative<mt::Outcome::Arrived>(done.value));
  EXPECT_EQ(std::get<mt::Outcome::Arrived>(done.value).bytes, data);

  // One byte too many fails at the chunk that crosses the length.
  r.expect("p", 3, 0, text_item(bytes_of(10)));
  // A single 11-byte chunk crosses the announced 10 bytes.
  EXPECT_EQ(failure(r.on_chunk("p", blob(3, 0, 0, bytes_of(11)), {})), "sender exceeded the 10 bytes it announced");
  // Too few in the last chunk.
  r.expect("p", 4, 0, text_item(bytes_of(10)));
  // A 9-byte first chunk is shorter than 65,536, so it is taken as the last, leaving the item one
  // byte short.
  EXPECT_EQ(failure(r.on_chunk("p", blob(4, 0, 0, bytes_of(9)), {})), "got 9 bytes, expected 10");
  // The right length, other bytes.
  r.expect("p", 5, 0, text_item(bytes_of(10)));
  EXPECT_EQ(failure(r.on_chunk("p", blob(5, 0, 0, bytes_of(10, 1)), {})),
            "content does not match the hash it was offered under");
  // Empty items complete with their one empty chunk.
  r.expect("p", 6, 0, text_item({}));
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Arrived>(r.on_chunk("p", blob(6, 0, 0, {}), {}).value));
  // Every item registered above has either completed or failed.
  EXPECT_TRUE(r.partials().empty());
}

TEST_F(ReassemblerTest, ParkedFilesResumeFromWhereTheyStoppedAndIgnoreOldCopies) {
  const auto data = bytes_of(8 * 65'536);
  ASSERT_TRUE(r.expect_file("p", 1, 0, file_item("f", data), dir.path() / "a.part"));
  r.expect("p", 1, 1, text_item(bytes_of(4)));
  // The path is already taken, so expect_file refuses and chunks for item 2 are ignored.
  EXPECT_FALSE(r.expect_file("p", 1, 2, file_item("g", data), dir.path() / "a.part"));  // exists: nothing registered
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 2, 0, piece(data, 0)), {}).value));
  for (uint32_t n = 0; n < 5; ++n) r.on_chunk("p", blob(1, 0, n, piece(data, n)), {});
  // Memory items of the peer are dropped; the file item of send 1 stays parked.
  r.park_peer("p", {1});
  EXPECT_EQ(r.partials().size(), 1u);  // the memory item went
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 0, 5, piece(data, 5)), {}).value));
  r.sender_done("p", 1, 0);  // ignored while parked
  const auto resumes = r.resume_peer("p");
  ASSERT_EQ(resumes.size(), 1u);
  // Resume lists the hash, send 1, next chunk 5 (0 to 4 were written) and item 0.
  EXPECT_EQ(resumes[0], (mt::Resume{mt::hash_bytes(data), 1, 5, 0}));
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 0, 3, piece(data, 3)), {}).value));
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Ignored>(r.on_chunk("p", blob(1, 0, 4, piece(data, 4)), {}).value));
  EXPECT_TRUE(std::holds_alternative<mt::Outcome::Progress>(r.on_chunk("p", blob(1, 0, 5, piece(data, 5)), {}).value));
  // Chunk 6 is skipped, so the item fails.
  EXPECT_EQ(failure(r.on_chunk("p", blob(1, 0, 7, piece(data, 7)), {})), "chunk 7 arrived where 6 was expected");
}

TEST_F(ReassemblerTest, ExpiryByDoneQuietAndByDay) {
  r.expect("done", 1, 0, text_item(bytes_of(70'000)));
  r.on_chunk("done", blob(1, 0, 0, bytes_of(65'536)), {});
  r.sender_done("done", 1, 0);
  r.expect("other", 1, 0, text_item(bytes_of(10)));
  ASSERT_TRUE(r.expect_file("away", 1, 0, file_item("f", bytes_of(10)), dir.path() / "away.part"));
  r.park_peer("away", {1});

  clock.advance(std::chrono::seconds(15));
  // done's last chunk came at time 0 and its sender_done before this, and 15 s have passed.
  EXPECT_TRUE(r.expire(mc::clock::now()).empty());  // exactly 15 s is not more than 15 s
  // Chunks of another item from the same peer keep a done item alive.
  r.expect("done", 2, 0, text_item(bytes_of(200'000)));
  r.on_chunk("done", blob(2, 0, 0, bytes_of(65'536)), {});
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(r.expire(mc::clock::now()).empty());
  // The last chunk from "done" came at 15 s; now is 30 s + 1 ns, which is 15 s + 1 ns of quiet.
  clock.advance(std::chrono::nanoseconds(5'000'000'001));
  auto gone = r.expire(mc::clock::now());
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].reason, "the sender finished with chunks missing");

  // A day later the memory item, the parked file and done's second item all expire, the parked one
  // with its own reason.
  clock.advance(std::chrono::seconds(86'400));
  gone = r.expire(mc::clock::now());
  std::map<std::string, std::string> reasons;
  for (const auto& e : gone) reasons[e.peer] = e.reason;
  EXPECT_EQ(reasons["other"], "nothing arrived for it for a day");
  EXPECT_EQ(reasons["away"], "the sender never came back to finish it");
  EXPECT_EQ(reasons["done"], "nothing arrived for it for a day");
  EXPECT_TRUE(r.partials().empty());
}

}  // namespace
}  // namespace transfer_test
