// A relay client's queue holds at most its bound in bytes and in frames, counting the bytes of a
// write in progress until it is over.
#include <gtest/gtest.h>

#include <vector>

#include "relay/client_queue.h"

namespace {

using marrowvane_relay::ClientQueue;

TEST(RelayClientQueue, LargeFramesAreBoundedByBytesNotByTheirCount) {
  ClientQueue queue(1024, 256 * 1024);
  std::vector<uint8_t> frame(64 * 1024, 7);
  int taken = 0;
  while (queue.push(frame)) ++taken;
  EXPECT_EQ(taken, 4);
  EXPECT_EQ(queue.bytes(), 256u * 1024);
  // A small frame still fits in what is left, a large one does not.
  ClientQueue nearly(1024, 100);
  EXPECT_TRUE(nearly.push(std::vector<uint8_t>(60, 1)));
  EXPECT_FALSE(nearly.push(std::vector<uint8_t>(41, 1)));
  EXPECT_TRUE(nearly.push(std::vector<uint8_t>(40, 1)));
}

TEST(RelayClientQueue, SmallFramesAreBoundedByTheirCount) {
  ClientQueue queue(3, 1 << 20);
  EXPECT_TRUE(queue.push(std::vector<uint8_t>(10, 1)));
  EXPECT_TRUE(queue.push(std::vector<uint8_t>(20, 2), 2));
  EXPECT_FALSE(queue.push(std::vector<uint8_t>(1, 3)));
  std::vector<uint8_t> out;
  queue.take(out, 1 << 16);
  EXPECT_EQ(out.size(), 30u);
  // The frames left the queue: room for more frames, while their bytes still count.
  EXPECT_TRUE(queue.push(std::vector<uint8_t>(1, 4)));
  EXPECT_EQ(queue.bytes(), 31u);
}

TEST(RelayClientQueue, BytesBeingWrittenCountUntilTheWriteIsOver) {
  ClientQueue queue(1024, 100);
  ASSERT_TRUE(queue.push(std::vector<uint8_t>(80, 1)));
  std::vector<uint8_t> out;
  queue.take(out, 1 << 16);
  ASSERT_EQ(out.size(), 80u);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.push(std::vector<uint8_t>(30, 2)));
  queue.written(out.size());
  EXPECT_TRUE(queue.push(std::vector<uint8_t>(30, 2)));
  EXPECT_EQ(queue.bytes(), 30u);
}

TEST(RelayClientQueue, TakesWholeFramesInOrderUpToAWritesWorth) {
  ClientQueue queue(1024, 1 << 20);
  for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(queue.push(std::vector<uint8_t>(10 * 1024, i)));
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

}  // namespace
