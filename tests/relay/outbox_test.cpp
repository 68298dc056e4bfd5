// A relay connection's outbox: a sender writes at once when the connection is quiet, never
// blocks on a socket whose reader stopped, drops once full (in frames or in bytes, counting
// what the writer holds), and frames keep their order whichever thread writes them.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/ending_thread.h"
#include "transport/relay/outbox.h"
#include "transport/relay/stream.h"

namespace {

using namespace marrowvane_transport::relay;
using marrowvane_test::EndingThread;

struct Pipe {
  std::unique_ptr<ByteStream> near;
  int far = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = accept_stream(fds[0], nullptr, std::chrono::seconds(1)).value();
    far = fds[1];
  }
  ~Pipe() { ::close(far); }
  // Reads exactly `n` bytes from the far end.
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t got = 0; got < n;) {
      auto r = ::recv(far, out.data() + got, n - got, 0);
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return out;
  }
};

std::vector<uint8_t> frame(uint32_t n, size_t size) {
  std::vector<uint8_t> f(size, 0);
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return f;
}
uint32_t number(std::span<const uint8_t> f) { return f[0] | f[1] << 8 | f[2] << 16 | uint32_t(f[3]) << 24; }

// Closing the outbox and the connection ends the writer, and a reader of the far end with it.
std::function<void()> ending(Outbox& outbox, Pipe& pipe) {
  return [&outbox, &pipe] {
    outbox.close();
    pipe.near->shut();
  };
}

TEST(RelayOutbox, AQuietConnectionIsWrittenAtOnceABusyOneByTheWriter) {
  Pipe pipe;
  Outbox outbox(4, std::chrono::seconds(10));
  auto held = [&] {
    int n = 0;
    EXPECT_EQ(::ioctl(pipe.far, FIONREAD, &n), 0);
    return n;
  };
  ASSERT_TRUE(outbox.send(frame(7, 100), *pipe.near));
  ASSERT_EQ(held(), 100) << "the first frame waits for a writer";
  // Right after it, the connection is busy: the next frame waits for the writer.
  ASSERT_TRUE(outbox.send(frame(8, 100), *pipe.near));
  EXPECT_EQ(held(), 100);
  EndingThread writer([&] { write_outbox(outbox, *pipe.near); }, ending(outbox, pipe));
  EXPECT_EQ(number(pipe.read(100)), 7u);
  EXPECT_EQ(number(pipe.read(100)), 8u);
  outbox.close();
  writer.join();
}

TEST(RelayOutbox, AStalledReaderQueuesUpToTheLimitAndNeverBlocksTheSender) {
  Pipe pipe;
  constexpr size_t kCapacity = 8, kSize = 8 * 1024;
  // Every sender writes directly while it can, however busy.
  Outbox outbox(kCapacity, std::chrono::microseconds(0));
  // Nobody reads the far end: the socket fills, then frames queue, then they drop.
  auto sending = std::async(std::launch::async, [&] {
    std::vector<bool> taken;
    for (uint32_t i = 0; i < 2000; ++i) taken.push_back(outbox.send(frame(i, kSize), *pipe.near));
    return taken;
  });
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a sender blocked";
  auto taken = sending.get();
  // What the socket holds was written directly; the outbox kept exactly its capacity past it.
  int held = 0;
  ASSERT_EQ(::ioctl(pipe.far, FIONREAD, &held), 0);
  ASSERT_EQ(held % kSize, 0u);
  size_t direct = static_cast<size_t>(held) / kSize;
  EXPECT_GT(direct, 0u);
  ASSERT_LT(direct + kCapacity, taken.size()) << "the socket never filled";
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), static_cast<long>(direct + kCapacity));

  // A writer then sends what waited, after what was written directly, in order.
  EndingThread writer([&] { write_outbox(outbox, *pipe.near); }, ending(outbox, pipe));
  std::vector<uint32_t> seen;
  for (size_t i = 0; i < direct + kCapacity; ++i) {
    auto got = pipe.read(kSize);
    ASSERT_EQ(got.size(), kSize);
    seen.push_back(number(got));
  }
  outbox.close();
  writer.join();
  std::vector<uint32_t> expected;
  for (uint32_t i = 0; i < taken.size(); ++i)
    if (taken[i]) expected.push_back(i);
  EXPECT_EQ(seen, expected);
}

// Large frames to a relay that stopped reading: far fewer than the frame bound fit, and what the
// writer took for its stuck write counts too, so what is held stays within the byte bound.
TEST(RelayOutbox, AStalledReaderHoldsAtMostTheByteBoundWhateverTheFrameBound) {
  Pipe pipe;
  constexpr size_t kMostBytes = 256 * 1024, kSize = 60 * 1024;
  Outbox outbox(1 << 20, std::chrono::microseconds(100), kMostBytes);
  EndingThread writer([&] { write_outbox(outbox, *pipe.near); }, ending(outbox, pipe));
  auto sending = std::async(std::launch::async, [&] {
    size_t taken = 0;
    for (uint32_t i = 0; i < 400; ++i) {
      taken += outbox.push(frame(i, kSize));
      // Now and then the writer gets its turn, takes what waits and sticks on the full socket.
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken;
  });
  ASSERT_EQ(sending.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a sender blocked";
  const size_t taken = sending.get();
  int in_socket = 0;
  ASSERT_EQ(::ioctl(pipe.far, FIONREAD, &in_socket), 0);
  ASSERT_GT(in_socket, 0) << "the writer never wrote";
  ASSERT_LT(static_cast<size_t>(in_socket), 400 * kSize) << "the socket took everything";
  // Whatever did not reach the socket is held by the outbox or its writer.
  EXPECT_LE(taken * kSize - static_cast<size_t>(in_socket), kMostBytes)
      << taken << " frames taken, " << in_socket << " bytes in the socket";
  outbox.close();
  pipe.near->shut();
  writer.join();
}

TEST(RelayOutbox, FramesKeepTheirOrderBetweenDirectWritesAndTheWriter) {
  Pipe pipe;
  Outbox outbox(1 << 16, std::chrono::microseconds(0));
  EndingThread writer([&] { write_outbox(outbox, *pipe.near); }, ending(outbox, pipe));
  constexpr uint32_t kFrames = 20000;
  EndingThread reader(
      [&] {
        for (uint32_t i = 0; i < kFrames; ++i) {
          auto got = pipe.read(64);
          ASSERT_EQ(got.size(), 64u);
          ASSERT_EQ(number(got), i);
        }
      },
      ending(outbox, pipe));
  // Pushes now and then make the writer busy, so later sends find it writing and queue.
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_TRUE(i % 7 == 0 ? outbox.push(frame(i, 64)) : outbox.send(frame(i, 64), *pipe.near)) << i;
  reader.join();
  outbox.close();
  pipe.near->shut();  // a writer stuck on a reader that gave up ends too
  writer.join();
}

}  // namespace
