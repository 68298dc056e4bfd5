#include "net/frame_reader.h"

#include <gtest/gtest.h>

#include "core/async/async.h"
#include "memory_peers.h"
#include "net/framing.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::start;

Bytes frames_then(std::vector<Bytes> bodies, Bytes tail) {
  Bytes out;
  for (auto& b : bodies) {
    auto f = encode_frame(b);
    out.insert(out.end(), f->begin(), f->end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

struct FrameReading : marrowvane_test::MemoryStream {};

// However the bytes are cut on their way, the same frames come out, and what follows the last
// frame is left for the caller, in order.
TEST_F(FrameReading, FramesComeOutWholeHoweverTheBytesAreCut) {
  const Bytes header{1, 2, 3}, request(300, 7), tail{9, 8, 7, 6, 5};
  const Bytes all = frames_then({header, request, {}}, tail);
  const std::vector<std::vector<size_t>> cuts = {
      {},                        // all in one piece
      {2},                       // inside the first length
      {5, 6},                    // inside the first body, then just past it
      {11, 100, 200},            // inside the second length, then its body
      {all.size() - 3},          // inside the tail
  };
  for (auto& at : cuts) {
    auto [o, t] = stream();
    FrameReader reader(*t.recv);
    size_t from = 0;
    std::vector<size_t> ends = at;
    ends.push_back(all.size());
    for (size_t end : ends) {
      auto w = start(ctx, o.send->write_all(std::span(all).subspan(from, end - from)));
      poll();
      from = end;
    }
    for (const Bytes* want : {&header, &request}) {
      auto got = start(ctx, reader.next(SMALL_FRAME_LIMIT));
      poll();
      ASSERT_TRUE(got.done() && got.get().has_value()) << "cut at " << ::testing::PrintToString(at);
      EXPECT_EQ(*got.get(), *want);
    }
    auto empty = start(ctx, reader.next(SMALL_FRAME_LIMIT));
    poll();
    ASSERT_TRUE(empty.done() && empty.get().has_value());
    EXPECT_TRUE(empty.get()->empty());
    // The tail may still be partly in the stream: buffered bytes first, then the stream's.
    PrefixedRecv rest(*t.recv, reader.take_rest());
    auto tail_read = start(ctx, rest.read_exact(tail.size()));
    poll();
    ASSERT_TRUE(tail_read.done() && tail_read.get().has_value());
    EXPECT_EQ(*tail_read.get(), tail) << "cut at " << ::testing::PrintToString(at);
  }
}

// A length over the limit is refused as soon as it is in, without waiting for a body that
// will never come, and the buffer holds no more than arrived.
TEST_F(FrameReading, OversizedLengthIsRefusedAtOnce) {
  raw(Bytes{0, 0, 0x10, 0x01, 1, 2});
  FrameReader reader(*theirs.recv);
  auto got = start(ctx, reader.next(4096));
  poll();
  ASSERT_TRUE(got.done());
  ASSERT_FALSE(got.get().has_value());
  EXPECT_EQ(got.get().error().message(), "frame of 4097 bytes exceeds limit");

  FrameBuffer huge;
  huge.append(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(huge.next(MAX_FRAME).has_value());
  EXPECT_EQ(huge.size(), 4u);
}

// A frame that has begun must go on arriving: 30 s after its last byte it fails, with how much
// was missing; inside the length as inside the body. Bytes that trickle in keep it alive.
TEST_F(FrameReading, StalledFrameTimesOutThirtySecondsAfterItsLastByte) {
  struct Case {
    Bytes sent;
    size_t missing;  // after one more byte
  };
  for (auto& c : std::vector<Case>{{{0, 0}, 1}, {{0, 0, 0, 10, 1, 2, 3}, 6}}) {
    auto [o, t] = stream();
    FrameReader reader(*t.recv);
    auto got = start(ctx, reader.next(1000));
    auto w = start(ctx, o.send->write_all(c.sent));
    advance(20s);
    auto more = start(ctx, o.send->write_all(Bytes{0}));  // one more byte restarts the wait
    advance(29s);
    EXPECT_FALSE(got.done()) << c.missing;
    advance(1s);
    ASSERT_TRUE(got.done());
    ASSERT_FALSE(got.get().has_value());
    EXPECT_EQ(got.get().error().message(), fmt::format("a frame stopped arriving {} bytes short", c.missing));
  }

  // Before a frame's first byte there is no deadline unless the caller gives one.
  FrameReader idle(*theirs.recv);
  auto waiting = start(ctx, idle.next(1000));
  advance(10min);
  EXPECT_FALSE(waiting.done());
  auto [o2, t2] = stream();
  FrameReader bounded(*t2.recv);
  auto first = start(ctx, bounded.next(1000, 20s));
  advance(20s);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get().error().kind(), ErrorKind::TimedOut);
}

TEST_F(FrameReading, StreamEndsTellWhereTheyCut) {
  struct Case {
    Bytes sent;
    std::string text;
  };
  for (auto& c : std::vector<Case>{{{}, "stream finished early (0 bytes read)"},
                                   {{0, 0, 0}, "stream finished early (3 bytes read)"},
                                   {{0, 0, 0, 100, 1, 2}, "stream ended 98 bytes short of a frame"}}) {
    auto [o, t] = stream();
    if (!c.sent.empty()) auto w = start(ctx, o.send->write_all(c.sent));
    poll();
    ASSERT_TRUE(o.send->finish());
    FrameReader reader(*t.recv);
    auto got = start(ctx, reader.next(1000));
    poll();
    ASSERT_TRUE(got.done());
    ASSERT_FALSE(got.get().has_value());
    EXPECT_EQ(got.get().error().message(), c.text);
  }
}

// A reader whose wait was given up keeps what it had: the frame completes on the next call.
TEST_F(FrameReading, AGivenUpReadLosesNothing) {
  FrameReader reader(*theirs.recv);
  raw(Bytes{0, 0, 0, 4, 1, 2});
  auto gave_up = start(ctx, async::timeout(5s, reader.next(100)));
  advance(5s);
  ASSERT_TRUE(gave_up.done());
  EXPECT_FALSE(gave_up.get().has_value());
  raw(Bytes{3, 4});
  auto got = start(ctx, reader.next(100));
  poll();
  ASSERT_TRUE(got.done() && got.get().has_value());
  EXPECT_EQ(*got.get(), (Bytes{1, 2, 3, 4}));
}

}  // namespace
}  // namespace marrowvane_net
