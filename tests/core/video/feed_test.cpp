/*
 * Tests Feed, the receive-side reorder buffer for numbered frames. push moves frames that arrive
 * in order from next into ready and holds later ones in waiting, keyed by number. Stale and
 * repeated frames are dropped and counted. A feed with no next is out of step: it raises wants_key
 * and takes only a suitable key frame to start again. The tests set wants_key false and asked true
 * by hand to stand for a caller that has already asked for a key frame.
 */
#include "core/video/feed.h"

#include <gtest/gtest.h>

#include <vector>

namespace marrowvane_core::video {
namespace {

Frame frame(uint64_t seq, bool key = false) {
  return {std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{uint8_t(seq)}), seq, 0, 0, key};
}

std::vector<uint64_t> ready(const Feed& f) {
  std::vector<uint64_t> out;
  for (const auto& fr : f.ready) out.push_back(fr.seq);
  return out;
}

std::vector<uint64_t> waiting(const Feed& f) {
  std::vector<uint64_t> out;
  for (const auto& [seq, fr] : f.waiting) out.push_back(seq);
  return out;
}

// Pushes a key frame numbered next − 1 and empties ready, leaving a feed that expects next with
// nothing queued.
Feed in_step(uint64_t next) {
  Feed f;
  f.push(frame(next - 1, true));
  f.ready.clear();
  return f;
}

TEST(Feed, FramesAheadOfTheFirstKeyFrameFollowIt) {
  Feed f;
  // With no key frame yet, frames are held in waiting, push returns false, and a key frame is
  // wanted.
  for (uint64_t s : {20, 21, 22}) EXPECT_FALSE(f.push(frame(s)));
  EXPECT_TRUE(f.wants_key);
  f.wants_key = false;
  f.asked = true;
  // Key frame 19 releases the waiting 20–22 in order behind it, so next becomes 23 and the asked
  // flag is cleared.
  EXPECT_TRUE(f.push(frame(19, true)));
  EXPECT_EQ(ready(f), (std::vector<uint64_t>{19, 20, 21, 22}));
  EXPECT_EQ(f.next, 23u);
  EXPECT_FALSE(f.asked);
  EXPECT_EQ(f.dropped, 0u);
}

TEST(Feed, OutOfStepKeepsTheNewestSixAndAsksOnce) {
  Feed f;
  // Out of step, waiting keeps only the newest six; 100–103 are dropped, four in all.
  for (uint64_t s = 100; s < 110; ++s) EXPECT_FALSE(f.push(frame(s)));
  EXPECT_EQ(waiting(f), (std::vector<uint64_t>{104, 105, 106, 107, 108, 109}));
  EXPECT_EQ(f.dropped, 4u);
  f.wants_key = false;
  f.asked = true;
  // With a key frame already asked for, wants_key is not raised again.
  f.push(frame(110));
  EXPECT_FALSE(f.wants_key);
}

TEST(Feed, KeyFramesBehindTheStream) {
  struct Case {
    uint64_t next, key;
    bool taken;
    std::optional<uint64_t> next_after;
  };
  // Key frames are judged by how far they are from next. 50 behind is stale, but 130 behind is
  // taken as a new stream and 120 behind is not. A number ahead of next, or one under the first
  // numbers, restarts the stream.
  const Case cases[] = {
      {100, 50, false, 100},   // stale
      {100, 101, true, 102},   // a restart ahead
      {100, 10, true, 11},     // below the first numbers: a fresh stream
      {1000, 870, true, 871},  // 130 behind: too far to be a late one
      {1000, 880, false, 1000},
  };
  for (const auto& c : cases) {
    auto f = in_step(c.next);
    EXPECT_EQ(f.push(frame(c.key, true)), c.taken) << c.key;
    EXPECT_EQ(f.next, c.next_after) << c.key;
    EXPECT_EQ(f.dropped, c.taken ? 0u : 1u);
  }
}

TEST(Feed, GapOfSevenIsLost) {
  auto f = in_step(50);
  for (uint64_t s = 52; s <= 57; ++s) EXPECT_TRUE(f.push(frame(s)));
  // 51 never came, and 58 makes seven frames waiting past the gap (52–58). All seven are dropped
  // and the feed falls out of step.
  EXPECT_FALSE(f.push(frame(58)));
  EXPECT_EQ(f.dropped, 7u);
  EXPECT_FALSE(f.next);
  EXPECT_TRUE(f.wants_key);
  EXPECT_TRUE(f.waiting.empty());
}

TEST(Feed, GapBridgedWhenTheMissingFrameComes) {
  auto f = in_step(50);
  EXPECT_TRUE(f.push(frame(52)));
  EXPECT_TRUE(f.push(frame(51)));
  EXPECT_TRUE(f.push(frame(50)));
  EXPECT_EQ(ready(f), (std::vector<uint64_t>{50, 51, 52}));
  EXPECT_EQ(f.next, 53u);
}

TEST(Feed, RepeatedFrames) {
  auto f = in_step(50);
  f.push(frame(50));
  // A repeat of a frame already released is dropped and counted; a repeat of a waiting frame
  // returns true, is not counted, and only one copy is kept.
  EXPECT_FALSE(f.push(frame(50)));
  EXPECT_EQ(f.dropped, 1u);
  f.push(frame(53));
  EXPECT_TRUE(f.push(frame(53)));
  EXPECT_EQ(f.dropped, 1u);
  EXPECT_EQ(waiting(f), std::vector<uint64_t>{53});
}

TEST(Feed, FullReadyPutsTheFeedOutOfStep) {
  auto f = in_step(10);
  for (uint64_t s = 10; s < 14; ++s) EXPECT_TRUE(f.push(frame(s)));
  // ready holds four frames; a fifth overflows it, so all five are dropped and the feed falls out
  // of step.
  EXPECT_FALSE(f.push(frame(14)));
  EXPECT_EQ(f.dropped, 5u);
  EXPECT_TRUE(f.ready.empty());
  EXPECT_FALSE(f.next);
  EXPECT_TRUE(f.wants_key);
}

TEST(Feed, KeyFrameKeepsOnlyNearWaitingFrames) {
  Feed f;
  f.push(frame(103));
  f.push(frame(110));
  // Key frame 100 keeps waiting 103, which is near, and drops 110, which is too far ahead.
  EXPECT_TRUE(f.push(frame(100, true)));
  EXPECT_EQ(f.next, 101u);
  EXPECT_EQ(waiting(f), std::vector<uint64_t>{103});
  EXPECT_EQ(f.dropped, 1u);
}

TEST(Feed, ResetAndResync) {
  auto f = in_step(10);
  f.push(frame(10));
  f.push(frame(11));
  for (uint64_t s : {13, 14, 15}) f.push(frame(s));
  f.asked = true;
  // resync drops and counts everything released or waiting (10, 11, 13, 14, 15), clears next and
  // asked, and raises wants_key.
  f.resync();
  EXPECT_EQ(f.dropped, 5u);
  EXPECT_TRUE(f.wants_key);
  EXPECT_FALSE(f.asked);
  EXPECT_FALSE(f.next);

  f.push(frame(20));
  // reset empties waiting without adding to dropped and lowers wants_key.
  f.reset();
  EXPECT_EQ(f.dropped, 5u);
  EXPECT_TRUE(f.waiting.empty());
  EXPECT_FALSE(f.wants_key);
}

TEST(Feed, LargestNumbersDoNotOverflow) {
  Feed f;
  const uint64_t top = UINT64_MAX - 1;
  // The highest numbers are still handled: frame top − 1 waits behind the missing top − 2.
  EXPECT_TRUE(f.push(frame(top - 3, true)));
  EXPECT_TRUE(f.push(frame(top - 1)));
  EXPECT_EQ(f.next, top - 2);
  // The very last number would wrap the stream round to 0.
  EXPECT_FALSE(f.push(frame(UINT64_MAX, true)));
  EXPECT_EQ(f.next, top - 2);
}

}  // namespace
}  // namespace marrowvane_core::video
