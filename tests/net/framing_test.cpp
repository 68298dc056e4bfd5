/*
 * Tests the length-prefixed framing over an in-memory stream pair. Each frame is a 4-byte
 * big-endian length followed by the body, and MAX_FRAME is the largest accepted size. Oversized
 * writes are refused before any byte is sent. A reader waits up to 30 s after each body chunk, but
 * only 30 s in all for a header. A clean end is reported only when the stream stops at a frame
 * boundary.
 */
#include "net/framing.h"

#include <gtest/gtest.h>

#include "memory_peers.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::bytes_of;
using marrowvane_test::start;

struct Framing : marrowvane_test::MemoryStream {};

TEST_F(Framing, WritesUpToFourMebibytes) {
  // `max` sits exactly at the limit and `over` is one byte above it, so both sides of the boundary
  // are tested.
  Bytes max(MAX_FRAME, 7), over(MAX_FRAME + 1, 7);
  // The refusal is complete without any poll, so the size check happens before anything reaches
  // the stream.
  auto refused = start(ctx, write_frame(*ours.send, over));
  ASSERT_TRUE(refused.done());
  ASSERT_FALSE(refused.get().has_value());
  EXPECT_EQ(refused.get().error().message(), "frame too large");
  auto head = Bytes(17, 1);
  // Head and body are checked together: 17 + 4,194,288 is one byte over the limit, even though
  // each part alone fits.
  auto parts_over = start(ctx, write_frame_parts(*ours.send, head, Bytes(4'194'288, 2)));
  ASSERT_TRUE(parts_over.done());
  EXPECT_FALSE(parts_over.get().has_value());

  auto sent = start(ctx, write_frame(*ours.send, max));
  // 17 + 4,194,287 adds up to exactly the limit, so this parts frame is accepted.
  auto parts = start(ctx, write_frame_parts(*ours.send, head, Bytes(4'194'287, 2)));
  // The first frame that arrives has MAX_FRAME bytes, so neither refused write left bytes ahead of
  // it.
  auto got = start(ctx, read_frame_with_deadline(*theirs.recv, MAX_FRAME));
  poll();
  ASSERT_TRUE(got.done() && got.get().has_value()) << "nothing of the refused frames reached the stream";
  EXPECT_EQ(got.get()->size(), MAX_FRAME);
  // Only the length and the first 17 bytes are read here; `remaining` says how much body still
  // follows for read_frame_body.
  auto headed = start(ctx, read_headed_frame(*theirs.recv, MAX_FRAME, 17));
  poll();
  ASSERT_TRUE(headed.done() && headed.get().has_value() && *headed.get());
  EXPECT_EQ((*headed.get())->head, head);
  EXPECT_EQ((*headed.get())->remaining, 4'194'287u);
  auto rest = start(ctx, read_frame_body(*theirs.recv, 4'194'287));
  poll();
  ASSERT_TRUE(rest.done() && rest.get().has_value());
  EXPECT_EQ(rest.get()->size(), 4'194'287u);
  ASSERT_TRUE(sent.done() && parts.done());
  EXPECT_TRUE(sent.get().has_value() && parts.get().has_value());
}

TEST_F(Framing, EmptyBodyIsFourZeroBytes) {
  // An empty body encodes to a zero length with nothing after it.
  EXPECT_EQ(*encode_frame({}), Bytes(4, 0));
  raw(Bytes(4, 0));
  auto got = start(ctx, read_frame_with_deadline(*theirs.recv, 10));
  ASSERT_TRUE(got.done() && got.get().has_value());
  EXPECT_TRUE(got.get()->empty());
}

TEST_F(Framing, LengthLimitIsInclusive) {
  // The bytes read big-endian as 0x1000 = 4096 and 0x1001 = 4097.
  std::array<uint8_t, 4> at{0, 0, 0x10, 0x00}, over{0, 0, 0x10, 0x01};
  EXPECT_EQ(*decode_frame_length(at, 4096), 4096u);
  auto r = decode_frame_length(over, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame of 4097 bytes exceeds limit");
}

TEST_F(Framing, StalledBodyFailsThirtySecondsAfterTheLastChunk) {
  // The length is 100 but only 60 body bytes follow, so 40 are missing.
  Bytes start_of_frame{0, 0, 0, 100};
  start_of_frame.resize(64, 9);  // the length and 60 body bytes
  raw(start_of_frame);
  auto got = start(ctx, read_frame_with_deadline(*theirs.recv, 1000));
  // At 29 s since the last chunk the reader still waits.
  advance(29s);
  EXPECT_FALSE(got.done());
  // At 30 s it gives up and reports 100 − 60 = 40 bytes short.
  advance(1s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.get().error().message(), "a frame stopped arriving 40 bytes short");
}

TEST_F(Framing, TricklingBodyIsReadAndEndInsideFails) {
  raw(Bytes{0, 0, 0, 3});
  auto got = start(ctx, read_frame_with_deadline(*theirs.recv, 1000));
  // Each byte comes 20 s after the previous one. The 60 s in total is over 30 s, but no single gap
  // is, so the frame completes.
  for (int i = 0; i < 3; ++i) {
    advance(20s);
    raw(Bytes{uint8_t(i)});
  }
  ASSERT_TRUE(got.done() && got.get().has_value());
  EXPECT_EQ(*got.get(), (Bytes{0, 1, 2}));

  // The length says 100, then only 2 body bytes arrive before the stream finishes: 98 are missing.
  raw(Bytes{0, 0, 0, 100, 1, 2});
  ASSERT_TRUE(ours.send->finish());
  auto cut = start(ctx, read_frame_with_deadline(*theirs.recv, 1000));
  poll();
  ASSERT_TRUE(cut.done());
  EXPECT_EQ(cut.get().error().message(), "stream ended 98 bytes short of a frame");
}

TEST_F(Framing, HeadedFramesTellACleanEnd) {
  raw(Bytes{0, 0, 0, 13});
  // A length of 13 cannot hold a 14-byte head, so the read fails at once, before any head bytes
  // arrive.
  auto short_one = start(ctx, read_headed_frame(*theirs.recv, MAX_FRAME, 14));
  ASSERT_TRUE(short_one.done());
  EXPECT_EQ(short_one.get().error().message(), "frame is 13 bytes, too short");

  auto [o2, t2] = stream();
  // A 14-byte frame whose body is all head: 4 + 14 = 18 bytes, leaving 0 remaining.
  Bytes exact{0, 0, 0, 14};
  exact.resize(18, 5);
  auto w = start(ctx, o2.send->write_all(exact));
  poll();
  ASSERT_TRUE(o2.send->finish());
  auto first = start(ctx, read_headed_frame(*t2.recv, MAX_FRAME, 14));
  poll();
  ASSERT_TRUE(first.done() && first.get().has_value() && *first.get());
  EXPECT_EQ((*first.get())->remaining, 0u);
  // At end of stream on a frame boundary the result has a value but holds no frame.
  auto end = start(ctx, read_headed_frame(*t2.recv, MAX_FRAME, 14));
  poll();
  ASSERT_TRUE(end.done() && end.get().has_value());
  EXPECT_FALSE(*end.get()) << "an end at a frame boundary is the clean end";

  auto [o3, t3] = stream();
  // The stream ends after only 2 bytes of the length, which is an error rather than a clean end.
  auto w3 = start(ctx, o3.send->write_all(Bytes{0, 0}));
  poll();
  ASSERT_TRUE(o3.send->finish());
  auto broken = start(ctx, read_headed_frame(*t3.recv, MAX_FRAME, 14));
  poll();
  ASSERT_TRUE(broken.done());
  EXPECT_EQ(broken.get().error().message(), "stream finished early (2 bytes read)");
}

// The head has one deadline for all of it, unlike a body's wait that starts again with each
// piece: a head still coming in pieces is given up 30 s after it was awaited.
TEST_F(Framing, HeadMustBeWholeWithinThirtySeconds) {
  // The length is 20, and 5 of the 14 head bytes arrive at once.
  raw(Bytes{0, 0, 0, 20, 1, 2, 3, 4, 5});
  auto got = start(ctx, read_headed_frame(*theirs.recv, MAX_FRAME, 14));
  advance(20s);
  raw(Bytes{6, 7, 8, 9, 10});
  // 29 s after the header was awaited and only 9 s after the last piece, the reader is still
  // waiting.
  advance(9s);
  EXPECT_FALSE(got.done());
  advance(1s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.get().error().message(), "a frame stopped arriving inside its header");
}

TEST_F(Framing, MessageWithinNamesWhatWasAwaited) {
  // The label given here is placed after "no " in the timeout message.
  auto got = start(ctx, read_message_within(*theirs.recv, 10s, "auth"));
  advance(10s);
  ASSERT_TRUE(got.done());
  EXPECT_EQ(got.get().error().message(), "no auth");
}

}  // namespace
}  // namespace marrowvane_net

namespace marrowvane_net {
namespace {

TEST_F(Framing, WriteWithinGivesUpOnAPeerThatTakesNothing) {
  Bytes big(MAX_FRAME, 3);
  // The peer never reads, so a MAX_FRAME write stalls until its 10 s limit ends it.
  auto w = marrowvane_test::start(ctx, write_frame_within(std::chrono::seconds(10), *ours.send, big));
  advance(std::chrono::seconds(9));
  EXPECT_FALSE(w.done());
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(w.done());
  EXPECT_EQ(w.get().error().message(), "the other end took nothing in for 10s");
}

}  // namespace
}  // namespace marrowvane_net
