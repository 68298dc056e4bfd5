// A relay client's queue holds at most its bound in bytes and in frames, counting the bytes of a
// write in progress until it is over; all queues together hold at most their budget, the largest
// giving way first.
#include <gtest/gtest.h>

#include <vector>

#include "relay/client_queue.h"

namespace {

using marrowvane_relay::ClientQueue;
using marrowvane_relay::Pushed;
using marrowvane_relay::QueueBudget;

TEST(RelayClientQueue, LargeFramesAreBoundedByBytesNotByTheirCount) {
  ClientQueue queue(1024, 256 * 1024);
  std::vector<uint8_t> frame(64 * 1024, 7);
  int taken = 0;
  while (queue.push(frame) == Pushed::Queued) ++taken;
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(queue.bytes(), 256u * 1024);
  // A small frame still fits in what is left, a large one does not.
  ClientQueue nearly(1024, 100);
  EXPECT_EQ(nearly.push(std::vector<uint8_t>(60, 1)), Pushed::Queued);
  EXPECT_EQ(nearly.push(std::vector<uint8_t>(41, 1)), Pushed::Full);
  EXPECT_EQ(nearly.push(std::vector<uint8_t>(40, 1)), Pushed::Queued);
}

TEST(RelayClientQueue, SmallFramesAreBoundedByTheirCount) {
  ClientQueue queue(3, 1 << 20);
  EXPECT_EQ(queue.push(std::vector<uint8_t>(10, 1)), Pushed::Queued);
  EXPECT_EQ(queue.push(std::vector<uint8_t>(20, 2), 2), Pushed::Queued);
  EXPECT_EQ(queue.push(std::vector<uint8_t>(1, 3)), Pushed::Full);
  std::vector<uint8_t> out;
  queue.take(out, 1 << 16);
  EXPECT_EQ(out.size(), 30u);
  // The frames left the queue: room for more frames, while their bytes still count.
  EXPECT_EQ(queue.push(std::vector<uint8_t>(1, 4)), Pushed::Queued);
  EXPECT_EQ(queue.bytes(), 31u);
}

TEST(RelayClientQueue, BytesBeingWrittenCountUntilTheWriteIsOver) {
  ClientQueue queue(1024, 100);
  ASSERT_EQ(queue.push(std::vector<uint8_t>(80, 1)), Pushed::Queued);
  std::vector<uint8_t> out;
  queue.take(out, 1 << 16);
  ASSERT_EQ(out.size(), 80u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.push(std::vector<uint8_t>(30, 2)), Pushed::Full);
  queue.written(out.size());
  EXPECT_EQ(queue.push(std::vector<uint8_t>(30, 2)), Pushed::Queued);
  EXPECT_EQ(queue.bytes(), 30u);
}

TEST(RelayClientQueue, TakesWholeFramesInOrderUpToAWritesWorth) {
  ClientQueue queue(1024, 1 << 20);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_EQ(queue.push(std::vector<uint8_t>(10 * 1024, i)), Pushed::Queued);
  std::vector<uint8_t> out;
  queue.take(out, 32 * 1024);
  // Chunks gather frames: whatever a take gives, it holds whole frames in the order queued.
  ASSERT_FALSE(out.empty());
  ASSERT_EQ(out.size() % (10 * 1024), 0u);
  std::vector<uint8_t> all = out;
  while (!queue.empty()) {
    queue.take(out, 32 * 1024);
    all.insert(all.end(), out.begin(), out.end());
  }
  ASSERT_EQ(all.size(), 60u * 1024);
  for (size_t i = 0; i < all.size(); i += 10 * 1024) EXPECT_EQ(all[i], i / (10 * 1024));
}

// Clients that read slowly each hold their full queue; one budget bounds them together, and a
// queue below its share still gets its frames by shedding the oldest of the largest.
TEST(RelayClientQueue, AllQueuesTogetherHoldAtMostTheBudget) {
  QueueBudget budget(100 * 1024);
  std::vector<uint8_t> frame(10 * 1024, 1);
  ClientQueue slow(1024, 80 * 1024, &budget), slower(1024, 80 * 1024, &budget);
  while (slow.push(frame) == Pushed::Queued) {
  }
  EXPECT_EQ(slow.bytes(), 80u * 1024);
  // The second fills what is left of the budget, then sheds the first's oldest frames until the
  // two hold as much as each other; the largest's own frame is dropped.
  Pushed last = Pushed::Queued;
  for (int i = 0; i < 20 && last == Pushed::Queued; ++i) last = slower.push(frame);
  EXPECT_EQ(last, Pushed::OverBudget);
  EXPECT_EQ(budget.used(), 100u * 1024);
  EXPECT_EQ(slow.bytes() + slower.bytes(), budget.used());
  EXPECT_LE(slow.bytes(), 60u * 1024);
  EXPECT_GT(budget.shed_frames(), 0u);

  // Bytes being written cannot be shed: a newcomer finds the room it can, no more.
  std::vector<uint8_t> out;
  slow.take(out, 1 << 20);
  ClientQueue fresh(1024, 80 * 1024, &budget);
  while (fresh.push(frame) == Pushed::Queued) {
  }
  EXPECT_LE(budget.used(), budget.most());
  EXPECT_LE(slower.bytes(), fresh.bytes() + frame.size());

  // A finished write and a queue that goes away give their bytes back.
  slow.written(out.size());
  EXPECT_EQ(budget.used(), slower.bytes() + fresh.bytes());
  size_t before = budget.used();
  {
    ClientQueue gone(1024, 80 * 1024, &budget);
    (void)gone.push(frame);
  }
  EXPECT_EQ(budget.used(), before);
}

}  // namespace
