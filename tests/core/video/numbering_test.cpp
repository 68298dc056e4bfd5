/*
 * Tests Numbering, which hands out frame numbers per peer and stream, and SendQueue, the send-side
 * queue. A new Numbering for a peer and stream starts 16 past the next number that an earlier one
 * would have handed out, so the receiving side never mistakes the new stream for the old one.
 * SendQueue starts waiting for a key frame, holds two frames, makes room by skipping droppable
 * frames, and lets a key frame replace everything queued. A frame's data buffer is shared among
 * queues, not copied.
 */
#include "core/video/numbering.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowvane_core::video {
namespace {

Pending frame(bool key, bool droppable, uint8_t tag = 0) {
  return {std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{tag}), tag, key, droppable};
}

std::vector<uint8_t> tags(const SendQueue& q) {
  std::vector<uint8_t> out;
  for (const auto& p : q.frames) out.push_back((*p.data)[0]);
  return out;
}

SendQueue flowing(std::vector<Pending> frames) {
  SendQueue q;
  q.waiting_for_key = false;
  for (auto& f : frames) q.frames.push_back(f);
  return q;
}

TEST(Numbering, NewStreamsStartSixteenAboveTheHighestNumber) {
  const std::string peer = "numbering-peer";
  Numbering first(peer, 0);
  Numbering second(peer, 0);
  // first has handed out nothing, so its next number is 16 and second starts at 16 + 16 = 32.
  // Stream 1 is counted on its own.
  EXPECT_EQ(first.next(), 16u);
  EXPECT_EQ(second.next(), 32u);
  EXPECT_EQ(Numbering(peer, 1).next(), 16u);

  const std::string other = "numbering-other";
  Numbering sent(other, 0);
  for (uint64_t n = 16; n <= 40; ++n) EXPECT_EQ(sent.next(), n);
  // Once 16–40 are handed out, the next would be 41, so a new Numbering starts at 41 + 16 = 57.
  EXPECT_EQ(Numbering(other, 0).next(), 57u);
}

TEST(SendQueue, NewQueueTakesOnlyAKeyFrame) {
  SendQueue q;
  EXPECT_FALSE(q.push(frame(false, true)));
  EXPECT_FALSE(q.push(frame(false, false)));
  EXPECT_EQ(q.dropped, 2u);
  EXPECT_TRUE(q.frames.empty());
  q.key_asked = true;
  EXPECT_TRUE(q.push(frame(true, false, 7)));
  EXPECT_FALSE(q.waiting_for_key);
  EXPECT_FALSE(q.key_asked);
  EXPECT_EQ(tags(q), std::vector<uint8_t>{7});
}

TEST(SendQueue, FullQueueSkipsTheOldestDroppableFrame) {
  struct Case {
    bool first_droppable, second_droppable, third_droppable;
    bool taken;
    std::vector<uint8_t> after;
    uint64_t dropped;
    bool waiting;
  };
  // The queue holds two. The oldest droppable frame that is queued makes room for the third. When
  // only the new frame is droppable, the new frame is dropped. When nothing is droppable, all
  // three are dropped, the queue waits for a key frame and key_asked is cleared.
  const Case cases[] = {
      {false, true, false, true, {1, 3}, 1, false},
      {false, true, true, true, {1, 3}, 1, false},
      {true, false, false, true, {2, 3}, 1, false},
      {false, false, true, false, {1, 2}, 1, false},
      {false, false, false, false, {}, 3, true},
  };
  for (const auto& c : cases) {
    auto q = flowing({frame(false, c.first_droppable, 1), frame(false, c.second_droppable, 2)});
    q.key_asked = true;
    EXPECT_EQ(q.push(frame(false, c.third_droppable, 3)), c.taken);
    EXPECT_EQ(tags(q), c.after);
    EXPECT_EQ(q.dropped, c.dropped);
    EXPECT_EQ(q.waiting_for_key, c.waiting);
    if (c.waiting) EXPECT_FALSE(q.key_asked);
  }
}

TEST(SendQueue, KeyFrameReplacesEverythingQueued) {
  auto q = flowing({frame(false, false, 1), frame(false, true, 2)});
  EXPECT_TRUE(q.push(frame(true, false, 9)));
  // The two frames the key frame replaced count as dropped.
  EXPECT_EQ(q.dropped, 2u);
  EXPECT_EQ(tags(q), std::vector<uint8_t>{9});
}

TEST(SendQueue, OneBufferServesEveryQueue) {
  auto shared = frame(true, false, 5);
  SendQueue a, b;
  a.push(shared);
  b.push(shared);
  EXPECT_EQ(a.frames.front().data.get(), b.frames.front().data.get());
  // The buffer is counted three times: the local copy plus each queue's entry. Once a's key frame
  // replaces its entry, the count falls to two.
  EXPECT_EQ(shared.data.use_count(), 3);
  a.push(frame(true, false, 6));
  EXPECT_EQ(shared.data.use_count(), 2);
}

}  // namespace
}  // namespace marrowvane_core::video
