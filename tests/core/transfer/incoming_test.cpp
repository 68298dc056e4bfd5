/*
 * Drives incoming::Incoming through whole sends, with a RecordingHost in place of the rest of the
 * program and a ManualClock in place of real time. Each test offers files or clipboard items and
 * feeds chunks cut by chunks_of. It then reads back what Incoming sent to the peer, which host
 * calls it logged, and what the writer thread settled on disk. The writer reports from its own
 * thread, so tests wait on host->wait_for before reading settled sets. The fixture installs the
 * clock in its constructor body and clears it in its destructor.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/transfer/chunks.h"
#include "core/transfer/incoming/incoming.h"
#include "transfer_support.h"

namespace transfer_test {
namespace {

namespace incoming = mt::incoming;
using Kind = protocol::Message::Kind;

// Cuts data into Blobs for one item of one send. Piece n covers bytes from n*65,536 up to the
// smaller of the size and (n+1)*65,536, so the last piece holds whatever is left.
std::vector<protocol::Blob> chunks_of(uint64_t seq, uint16_t item, const std::vector<uint8_t>& data) {
  std::vector<protocol::Blob> out;
  for (uint32_t n = 0; n < mt::chunk_count(data.size()); ++n) {
    // Widening to size_t before multiplying keeps the offset from overflowing 32 bits for large
    // chunk numbers.
    const size_t start = size_t{n} * 65'536;
    out.push_back({seq, item, n, {data.begin() + start, data.begin() + std::min(data.size(), start + 65'536)}});
  }
  return out;
}

class IncomingTest : public ::testing::Test {
 protected:
  // The host is handed over as a unique_ptr, so a raw pointer to it is taken first; tests read
  // what it recorded through that pointer after Incoming owns it. The staging folder must exist on
  // disk because keep_file renames finished files into it.
  IncomingTest() {
    mc::clock::set_current(&clock);
    auto owned = std::make_unique<RecordingHost>();
    host = owned.get();
    in.set_host(std::move(owned));
    host->staging = std::optional<fs::path>(dir.path() / "staging");
    fs::create_directories(dir.path() / "staging");
  }
  // Clears the clock so that nothing keeps pointing at this fixture's ManualClock once it is
  // destroyed.
  ~IncomingTest() override { mc::clock::set_current(nullptr); }

  void send_all(const std::string& peer, uint64_t seq, uint16_t item, const std::vector<uint8_t>& data) {
    for (auto& b : chunks_of(seq, item, data)) in.on_chunk(peer, std::move(b), {});
  }
  // The messages of one kind sent so far, as (peer, message).
  std::vector<protocol::Message> sent(Kind kind) {
    // Works on a copy taken under the host's lock, so messages sent meanwhile from the writer
    // thread do not race with the loop.
    std::vector<protocol::Message> out;
    for (auto& [peer, m] : host->sent_snapshot())
      if (m.kind() == kind) out.push_back(m);
    return out;
  }
  // Gathers the reasons of both file and clipboard cancels in the order they were sent, so one
  // list can be checked whatever kind of item was refused.
  std::vector<std::string> cancel_reasons() {
    std::vector<std::string> out;
    for (auto& [peer, m] : host->sent_snapshot()) {
      if (auto* f = m.get_if<Kind::FileCancel>()) out.push_back(f->reason);
      if (auto* c = m.get_if<Kind::ClipboardCancel>()) out.push_back(c->reason);
    }
    return out;
  }
  size_t count_calls(const std::string& prefix) {
    auto calls = host->calls_snapshot();
    // rfind(prefix, 0) only looks for a match at position 0, so this counts calls that start with
    // the prefix.
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; });
  }

  mc::clock::ManualClock clock;
  TempDir dir;
  // Declared after dir, so dir.path() is valid when this is built. The 100 ms is the interval that
  // the progress count in the first test depends on.
  incoming::Incoming in{dir.path() / "partial", "this computer", std::chrono::milliseconds(100)};
  RecordingHost* host = nullptr;
};

// The second name matches a.bin when case is ignored. The set therefore records it as A (2).BIN,
// while folder_names keeps A.BIN next to its folders Dir and Sub.
TEST_F(IncomingTest, AFileOfferArrivesInItsStagingFolderAndSettlesOnce) {
  const auto a = bytes_of(3 * 65'536 + 1), b = bytes_of(10, 3), c = bytes_of(20, 4);
  // file_offer returns how many items were accepted, and each accepted item is asked for with one
  // FileRequest.
  EXPECT_EQ(in.file_offer("peer", 7, {file_item("a.bin", a), file_item("A.BIN", b, "Dir/Sub"), file_item("c", c)}), 3u);
  ASSERT_EQ(sent(Kind::FileRequest).size(), 3u);
  EXPECT_EQ(in.sends_arriving(), std::vector<std::string>{"peer"});
  EXPECT_EQ(in.gathering(), std::vector<fs::path>{dir.path() / "staging"});
  send_all("peer", 7, 0, a);
  send_all("peer", 7, 1, b);
  // The third file's sender gives up on it.
  EXPECT_EQ(in.cancelled("peer", 7, 2, "disk gone", true), incoming::CancelFor::Incoming);
  // The set is settled by the writer thread; this waits up to ten seconds for the report.
  ASSERT_TRUE(host->wait_for("files_settled"));
  ASSERT_EQ(host->settled.size(), 1u);
  const auto& set = host->settled[0].set;
  EXPECT_EQ(set.missing, 1u);
  // The failure text is built from host->name("peer") and the reason the sender gave.
  EXPECT_EQ(set.failure, "name-of-peer stopped sending it: disk gone");
  EXPECT_EQ(set.names.at(1), "A (2).BIN");
  EXPECT_EQ(set.folders.at(1), (std::vector<std::string>{"Dir", "Sub"}));
  EXPECT_EQ(set.folder_names.at(1), "A.BIN");
  ASSERT_EQ(set.saved.size(), 2u);
  EXPECT_EQ(set.saved.at(0).first, dir.path() / "staging" / "a.bin");
  EXPECT_EQ(read_all(dir.path() / "staging" / "a.bin"), std::string(a.begin(), a.end()));
  // Each saved entry pairs the kept path with the content hash.
  EXPECT_EQ(set.saved.at(1).second, mt::hash_bytes(b));
  EXPECT_TRUE(in.sends_arriving().empty());
  // The writer's thread takes the given-up file's part away after the set has settled.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !fs::is_empty(dir.path() / "partial") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Deletion happens on the writer's thread after the settle report, so the loop above polls for
  // up to ten seconds before this check.
  EXPECT_TRUE(fs::is_empty(dir.path() / "partial"));
  // Progress went out once: later chunks came within the same 100 ms.
  EXPECT_EQ(count_calls("progress"), 1u);
}

TEST_F(IncomingTest, ClipboardItemsArriveInMemoryAndBadOnesAreCancelledWithTheBareReason) {
  const auto text = bytes_of(100), bad = bytes_of(30);
  in.receive("peer", 9, false, {{0, text_item(text)}, {1, text_item(bad)}}, std::nullopt, {});
  ASSERT_EQ(sent(Kind::ClipboardRequest).size(), 2u);
  send_all("peer", 9, 0, text);
  // Same length as the offered item but seeded with 1 instead of 7, so the bytes differ and the
  // hash check fails.
  send_all("peer", 9, 1, bytes_of(30, 1));
  EXPECT_EQ(host->contents, std::vector<std::vector<uint8_t>>{text});
  ASSERT_EQ(cancel_reasons(), std::vector<std::string>{"content does not match the hash it was offered under"});
  // from_sender is false because this side is refusing the item.
  EXPECT_FALSE(*sent(Kind::ClipboardCancel)[0].get_if<Kind::ClipboardCancel>()->from_sender);
  // The host's failure line carries a prefix that the cancel sent to the peer does not.
  EXPECT_EQ(count_calls("failed peer 9 1: what arrived was not what was offered: content does not match"), 1u);
  EXPECT_TRUE(in.sends_arriving().empty());  // clipboard sends are not counted
}

TEST_F(IncomingTest, LimitsOnSendsFilesBytesAndSpace) {
  // Sixteen other sends from the peer: files are turned down, a text still asked for.
  for (uint64_t seq = 0; seq < 16; ++seq) in.receive("peer", seq, true, {{0, file_item("f", bytes_of(5))}}, std::nullopt, {});
  // With sixteen file sends under way, the file in send 100 is refused while its text item is
  // still requested.
  in.receive("peer", 100, false, {{0, file_item("x", bytes_of(5))}, {1, text_item(bytes_of(5))}}, std::nullopt, {});
  EXPECT_EQ(cancel_reasons(), std::vector<std::string>{"too many sends are already on their way to this computer"});
  EXPECT_EQ(sent(Kind::ClipboardRequest).size(), 1u);
  // A re-offer of one of them is not counted against the limit.
  in.receive("peer", 15, true, {{0, file_item("f", bytes_of(5))}}, std::nullopt, {});
  // Still only one cancel: re-offering send 15 refused nothing.
  EXPECT_EQ(cancel_reasons().size(), 1u);

  // Bytes: exactly 2^40 still to come is fine, one more is not.
  const uint64_t tib = uint64_t{1} << 40;
  // Only the lengths matter here, since no chunks follow for these items.
  auto huge = [](uint64_t len) { return protocol::ClipItem(protocol::ClipItem::File{"h", len, "00", ""}); };
  // (2^40 - 10) + 10 is exactly 2^40 and is accepted; the 1-byte third item would make 2^40 + 1
  // and is refused.
  in.receive("other", 1, true, {{0, huge(tib - 10)}, {1, huge(10)}, {2, huge(1)}}, std::nullopt, {});
  EXPECT_EQ(cancel_reasons().back(), "more is already on its way to this computer than one send may carry");
  // Sixteen requests from the first loop, one from the re-offer of send 15, and two from the
  // "other" send.
  EXPECT_EQ(sent(Kind::FileRequest).size(), 16u + 1 + 2);

  // Space: 1 GiB + 10 free takes one 10-byte file and turns the next down.
  host->free = (uint64_t{1} << 30) + 10;
  in.receive("third", 1, true, {{0, file_item("a", bytes_of(10))}, {1, file_item("b", bytes_of(10))}}, std::nullopt, {});
  EXPECT_EQ(cancel_reasons().back(), "there is not enough free space on this computer");
  // Item 1, the second file, is the one refused.
  EXPECT_EQ(count_calls("failed third 1 1: there is not enough free space"), 1u);
}

TEST_F(IncomingTest, FileOffersLookAtTwoHundredEntriesWithinTheirBudget) {
  std::vector<protocol::ClipItem> many;
  for (int i = 0; i < 250; ++i) many.push_back(file_item("f" + std::to_string(i), bytes_of(1)));
  // Of the 250 entries only the first 200 are considered, and all of those are requested.
  EXPECT_EQ(in.file_offer("peer", 1, many), 200u);
  EXPECT_EQ(sent(Kind::FileRequest).size(), 200u);

  const uint64_t tib = uint64_t{1} << 40;
  auto sized = [](uint64_t len) { return protocol::ClipItem(protocol::ClipItem::File{"s", len, "00", ""}); };
  // The 2^40-byte item alone fills the budget, so the 1-byte one is refused, with a different
  // reason from the one receive gives.
  EXPECT_EQ(in.file_offer("big", 1, {sized(tib), sized(1)}), 1u);
  EXPECT_EQ(cancel_reasons().back(), "it is larger than this computer takes in one send");
  // Neither item fits, and the two lengths together would also overflow 64 bits.
  EXPECT_EQ(in.file_offer("big", 2, {sized(UINT64_MAX), sized(UINT64_MAX)}), 0u);
  // new_staging was called for "peer" send 1 and "big" send 1 only.
  EXPECT_EQ(count_calls("new_staging"), 2u);  // none for the offer with nothing accepted

  // new_staging now fails, so the offer accepts nothing and the error text is appended to the
  // cancel reason.
  host->staging = tl::unexpected(std::string("no room"));
  EXPECT_EQ(in.file_offer("peer", 2, {file_item("z", bytes_of(1))}), 0u);
  EXPECT_EQ(cancel_reasons().back(), "it could not be saved here: no room");
}

TEST_F(IncomingTest, CancelsAnswerWhomTheyConcern) {
  in.receive("peer", 1, false, {{0, text_item(bytes_of(5))}}, std::nullopt, {});
  // Send 1 item 0 is a registered incoming item; a cancel with from_sender false is answered as
  // one for our own send, and the item stays registered.
  EXPECT_EQ(in.cancelled("peer", 1, 0, "x", false), incoming::CancelFor::OurSend);  // left alone
  // An unknown item with no from_sender flag counts as our send; with true, it concerns nothing.
  EXPECT_EQ(in.cancelled("peer", 1, 9, "x", std::nullopt), incoming::CancelFor::OurSend);
  EXPECT_EQ(in.cancelled("peer", 1, 9, "x", true), incoming::CancelFor::Nothing);
  // Without the flag, the registered item counts as incoming and is removed, so the refuse_chunk
  // below finds nothing to cancel.
  EXPECT_EQ(in.cancelled("peer", 1, 0, "x", std::nullopt), incoming::CancelFor::Incoming);
  in.refuse_chunk("peer", {1, 0, 0, {}}, "sharing is off");  // nothing registered any more
  EXPECT_TRUE(cancel_reasons().empty());
}

TEST_F(IncomingTest, ANewerClipboardCopyReplacesOlderClipboardSendsOnly) {
  in.receive("peer", 1, true, {{0, file_item("keep", bytes_of(5))}}, std::nullopt, {});
  in.receive("peer", 2, false, {{0, file_item("old", bytes_of(5))}, {1, text_item(bytes_of(5))}}, std::nullopt, {});
  // Only send 2, received with false, is dropped, both of its items; send 1 stays.
  const auto dropped = in.clipboard_replaced("peer");
  EXPECT_EQ(dropped, (std::vector<std::pair<uint64_t, uint16_t>>{{2, 0}, {2, 1}}));
  EXPECT_EQ(cancel_reasons(), (std::vector<std::string>{"a newer copy took its place", "a newer copy took its place"}));
  // The kept file send is still counted for the peer, and nothing settles for the dropped one.
  EXPECT_EQ(in.sends_arriving(), std::vector<std::string>{"peer"});
  EXPECT_EQ(count_calls("files_settled"), 0u);
}

TEST_F(IncomingTest, DeparturesParkFileSendsWhichResumeAndFinish) {
  const auto a = bytes_of(4 * 65'536), b = bytes_of(7);
  ASSERT_EQ(in.file_offer("peer", 5, {file_item("a", a), file_item("b", b)}), 2u);
  in.receive("peer", 6, false, {{0, text_item(bytes_of(5))}}, std::nullopt, {});
  auto pieces = chunks_of(5, 0, a);
  in.on_chunk("peer", pieces[0], {});
  in.on_chunk("peer", pieces[1], {});
  // Both file items of send 5 are parked; the text send 6 is not counted.
  EXPECT_EQ(in.interrupted("peer", true), 2u);
  // Resuming with false asks for nothing; with true both parked files are asked for again.
  EXPECT_EQ(in.resume("peer", false), 0u);
  EXPECT_EQ(in.resume("peer", true), 2u);
  auto resumes = sent(Kind::FileResume);
  ASSERT_EQ(resumes.size(), 2u);
  // Send 5, item 0, from chunk 2, since chunks 0 and 1 had arrived, with the hash of a. Item b had
  // nothing yet, so it resumes from 0.
  EXPECT_EQ(*resumes[0].get_if<Kind::FileResume>(), (protocol::body::FileResume{5, 0, 2, mt::hash_bytes(a)}));
  EXPECT_EQ(resumes[1].get_if<Kind::FileResume>()->from, 0u);
  // The sender starts again from the beginning: old copies are ignored, the rest continues.
  for (auto& p : pieces) in.on_chunk("peer", p, {});
  // Resending pieces 0 and 1 changes nothing; pieces 2 and 3 complete a, and b arrives whole.
  send_all("peer", 5, 1, b);
  ASSERT_TRUE(host->wait_for("files_settled"));
  EXPECT_EQ(host->settled[0].set.missing, 0u);
  EXPECT_EQ(read_all(dir.path() / "staging" / "a"), std::string(a.begin(), a.end()));
}

TEST_F(IncomingTest, ADepartureWithoutResumingSettlesWhatArrived) {
  const auto small = bytes_of(3);
  // c is 70,000 bytes, more than one chunk, so it stays unfinished in this test.
  ASSERT_EQ(in.file_offer("peer", 5, {file_item("a", small), file_item("b", small), file_item("c", bytes_of(70'000)),
                                      file_item("d", small), file_item("e", small)}),
            5u);
  send_all("peer", 5, 0, small);
  send_all("peer", 5, 1, small);
  // The writer works in order: once a later send from elsewhere has settled, both files above
  // have been kept and booked.
  ASSERT_EQ(in.file_offer("marker", 1, {file_item("m", small)}), 1u);
  send_all("marker", 1, 0, small);
  ASSERT_TRUE(host->wait_for("files_settled marker"));
  {
    // The writer thread appends to settled, so clearing it needs the host's lock.
    std::lock_guard lock(host->mutex);
    host->settled.clear();
  }
  // Not resuming settles at once, on the calling thread: c, d and e are missing and nothing is
  // left pending.
  EXPECT_EQ(in.interrupted("peer", false), 0u);
  ASSERT_EQ(host->settled.size(), 1u);
  EXPECT_EQ(host->settled[0].set.missing, 3u);
  EXPECT_TRUE(host->settled[0].set.pending.empty());
  EXPECT_TRUE(in.sends_arriving().empty());
}

TEST_F(IncomingTest, StalledItemsAreGivenUpWithTheirReasons) {
  in.file_offer("peer", 3, {file_item("slow.txt", bytes_of(70'000))});
  in.receive("peer", 4, false, {{0, text_item(bytes_of(5))}}, std::nullopt, {});
  in.sender_done("peer", 4, 0);
  // 16 s is past the 15 s allowed after the sender says it is done, so the text item of send 4 is
  // given up.
  clock.advance(std::chrono::seconds(16));
  in.expire(mc::clock::now());
  EXPECT_EQ(count_calls("failed peer 4 0: gave up waiting for it: the sender finished with chunks missing"), 1u);
  // A day later the file of send 3, which never got a chunk, is given up too.
  clock.advance(std::chrono::seconds(86'400));
  in.expire(mc::clock::now());
  EXPECT_EQ(cancel_reasons(), (std::vector<std::string>{"the sender finished with chunks missing",
                                                        "nothing arrived for it for a day"}));
  ASSERT_TRUE(host->wait_for("files_settled"));
  // The settled failure prefixes the expiry reason with "gave up waiting for it: ".
  EXPECT_EQ(host->settled[0].set.failure, "gave up waiting for it: nothing arrived for it for a day");
  // The writer deletes in order: once a later file has settled, the given-up one is gone.
  ASSERT_EQ(in.file_offer("marker", 1, {file_item("m", bytes_of(1))}), 1u);
  send_all("marker", 1, 0, bytes_of(1));
  ASSERT_TRUE(host->wait_for("files_settled marker"));
  // The marker settled after the given-up file, so its partial is already gone.
  EXPECT_TRUE(fs::is_empty(dir.path() / "partial"));
}

TEST_F(IncomingTest, AFileThatCannotBeKeptFailsAndIsDeleted) {
  // keep_file now returns this error instead of moving the file.
  host->keep_fails = "the disk is full";
  const auto a = bytes_of(9);
  ASSERT_EQ(in.file_offer("peer", 1, {file_item("a", a)}), 1u);
  send_all("peer", 1, 0, a);
  ASSERT_TRUE(host->wait_for("files_settled"));
  // The set shows a fixed failure text rather than the host's error, and the partial file is
  // removed.
  EXPECT_EQ(host->settled[0].set.failure, "it arrived, but could not be saved on this computer");
  EXPECT_TRUE(fs::is_empty(dir.path() / "partial"));
}

// The file-creation mask of the process for as long as it lives.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit Umask(mode_t mask) : before_(::umask(mask)) {}
  ~Umask() { ::umask(before_); }

 private:
  mode_t before_;
};

mode_t mode_of(const fs::path& p) {
  struct stat meta {};
  // Keeps the permission, set-id and sticky bits. A failed stat yields 07777, which none of the
  // expected modes equals.
  return ::stat(p.c_str(), &meta) == 0 ? meta.st_mode & 07777 : 07777;
}

TEST_F(IncomingTest, AFileKeepsTheSendersModeWithinThisComputersMask) {
  struct Case {
    std::optional<uint32_t> sent;
    mode_t mask;
    mode_t kept;
  } cases[] = {
      {0640, 022, 0640},  {0600, 022, 0600}, {0755, 022, 0755}, {0755, 077, 0700},
      {0666, 027, 0640},  {0444, 022, 0444},
      // Set-id and sticky bits never travel, nor anything above them.
      {04755, 022, 0755}, {07777, 0, 0777},  {0xFFFFFFFF, 022, 0755},
      // A sender that does not say: what a new file gets here.
      {std::nullopt, 022, 0644}, {std::nullopt, 077, 0600},
  };
  uint64_t seq = 1;
  for (const auto& c : cases) {
    Umask mask(c.mask);
    // A seed per case gives each file different bytes and hash. Two chunks and five bytes keep it
    // partial after the first chunk.
    const auto data = bytes_of(2 * 65'536 + 5, static_cast<uint8_t>(seq));
    // The fifth field carries the sender's mode, if any.
    auto item = protocol::ClipItem::File{"f" + std::to_string(seq), data.size(), mt::hash_bytes(data), "", c.sent};
    ASSERT_EQ(in.file_offer("peer", seq, {item}), 1u);
    auto chunks = chunks_of(seq, 0, data);
    // Only the first chunk goes in, so the file is still in partial when its mode is checked.
    // Earlier cases' files have already been moved to staging.
    in.on_chunk("peer", std::move(chunks[0]), {});
    // While it arrives, only its owner can read it, whatever it will be.
    for (const auto& partial : fs::directory_iterator(dir.path() / "partial"))
      EXPECT_EQ(mode_of(partial.path()), 0600u & ~c.mask) << seq;
    for (size_t i = 1; i < chunks.size(); ++i) in.on_chunk("peer", std::move(chunks[i]), {});
    // Waits for this send's own settle line, since settled keeps the earlier cases' reports.
    ASSERT_TRUE(host->wait_for(fmt::format("files_settled peer {}", seq)));
    const auto& saved = host->settled.back().set.saved;
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(mode_of(saved.at(0).first), c.kept) << std::oct << c.sent.value_or(0) << " under " << c.mask;
    ++seq;
  }
}

TEST(IncomingWithoutHost, RegistersButAsksNobody) {
  TempDir dir;
  incoming::Incoming in(dir.path() / "partial", "this computer", std::chrono::milliseconds(100));
  // With no host, the offer is still registered and counted, but no request can be sent.
  EXPECT_EQ(in.file_offer("peer", 1, {file_item("a", bytes_of(3))}), 1u);
  EXPECT_EQ(in.sends_arriving().size(), 1u);
  in.set_host(std::make_unique<RecordingHost>());
  // Only one host is ever kept; the second call does not replace the first.
  in.set_host(std::make_unique<RecordingHost>());  // refused with a warning; the first stays
}

}  // namespace
}  // namespace transfer_test
