// The bulk stream's two ends on the in-memory transport: blobs already queued go out together
// and arrive whole and in order, and frames read through a read-ahead come out as written
// wherever its pieces end.
#include <gtest/gtest.h>

#include <numeric>

#include "memory_peers.h"
#include "net/framing.h"
#include "net/read_ahead.h"
#include "net/streams.h"

namespace marrowvane_net {
namespace {

using marrowvane_test::poll_until;
using marrowvane_test::start;

// MemoryPeers supplies ctx, stream() and the two connections conn_a and conn_b.
struct BulkStream : marrowvane_test::MemoryPeers {};

// The values are uint8_t and wrap past 255: counting(3, 254) gives 254, 255, 0.
Bytes counting(size_t n, uint8_t from) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), from);
  return b;
}

// Reads every frame through the read-ahead, taking what it holds without waiting where it can.
std::vector<std::pair<Bytes, Bytes>> read_frames(asio::io_context& ctx, ReadAhead& stream, size_t head_size) {
  std::vector<std::pair<Bytes, Bytes>> frames;
  for (;;) {
    // The loop stops on a failed read, on a read still unfinished after polling, or on an empty
    // inner result, which is the stream's clean end.
    auto headed = start(ctx, read_headed_frame(stream, MAX_FRAME, head_size));
    poll_until(ctx, [&] { return headed.done(); });
    if (!headed.done() || !headed.get() || !*headed.get()) break;
    // The number of body bytes that follow the head.
    const size_t remaining = (*headed.get())->remaining;
    Bytes body;
    // When the read-ahead already holds the whole body, take it without waiting; otherwise await
    // read_frame_body. The sizes below reach both branches.
    if (stream.held() >= remaining) {
      body = stream.take(remaining);
    } else {
      auto read = start(ctx, read_frame_body(stream, remaining));
      poll_until(ctx, [&] { return read.done(); });
      if (!read.done() || !read.get()) break;
      body = std::move(*read.get());
    }
    frames.emplace_back((*headed.get())->head, std::move(body));
  }
  return frames;
}

TEST_F(BulkStream, FramesComeOutWholeWhereverTheReadAheadsPiecesEnd) {
  auto [ours, theirs] = stream();
  // Bodies smaller than, equal to and larger than what the reader takes ahead, and empty ones.
  const std::vector<size_t> sizes{0, 1, 65'536, 3, 300'000, 0, 99'999, 65'536};
  auto write = [](marrowvane_transport::SendStream& send, std::vector<size_t> sizes) -> asio::awaitable<bool> {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Each frame's head is six copies of its index and its body counts up from that index, so a
      // frame that came out of place or cut short shows up.
      const Bytes head(6, static_cast<uint8_t>(i));
      auto one = write_frame_parts(send, head, counting(sizes[i], static_cast<uint8_t>(i)));
      if (!co_await std::move(one)) co_return false;
    }
    // finish() gives the reader its clean end, which ends read_frames.
    co_return send.finish().has_value();
  };
  // Written while the reader reads: the stream's window holds back the larger frames.
  auto written = start(ctx, write(*ours.send, sizes));
  ReadAhead reader(std::move(theirs.recv), 100'000);
  auto frames = read_frames(ctx, reader, 6);
  ASSERT_EQ(frames.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(frames[i].first, Bytes(6, static_cast<uint8_t>(i))) << "frame " << i;
    EXPECT_EQ(frames[i].second, counting(sizes[i], static_cast<uint8_t>(i))) << "frame " << i;
  }
  // Every byte that was read ahead was handed out in some frame.
  EXPECT_EQ(reader.held(), 0u);
  ASSERT_TRUE(written.done() && written.get());
}

TEST_F(BulkStream, ReadsNeverHandOutMoreThanAskedAndTakeStopsAtWhatIsHeld) {
  auto [ours, theirs] = stream();
  const Bytes all = counting(50'000, 0);
  auto w = start(ctx, ours.send->write_all(all));
  poll_until(ctx, [&] { return w.done(); });
  ASSERT_TRUE(ours.send->finish());
  ReadAhead reader(std::move(theirs.recv), 1 << 20);
  Bytes got;
  // 50,000 bytes are waiting, yet the chunk holds exactly the 7 asked for.
  auto first = start(ctx, reader.read_chunk(7));
  poll_until(ctx, [&] { return first.done(); });
  ASSERT_TRUE(first.done() && first.get() && *first.get());
  EXPECT_EQ((*first.get())->size(), 7u);
  got = std::move(**first.get());
  // take returns only what the reader holds; got == all below shows that after the first chunk it
  // already held the rest.
  const Bytes rest = reader.take(SIZE_MAX);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(reader.held(), 0u);
  auto end = start(ctx, reader.read_chunk(10));
  poll_until(ctx, [&] { return end.done(); });
  ASSERT_TRUE(end.done() && end.get());
  EXPECT_FALSE(*end.get()) << "the clean end comes once everything held was handed out";
  EXPECT_EQ(got, all);
}

TEST_F(BulkStream, QueuedBlobsArriveInOrderAndATooLargeOneIsDroppedAlone) {
  // Capacity 8 holds all five blobs. An empty result from try_send means the blob was queued.
  auto [tx, rx] = async::channel<Blob>(8);
  // The third blob's body alone is MAX_FRAME bytes, too large for a frame once its head is added.
  // The fourth has an empty body and still goes out.
  const std::vector<Blob> sent{Blob{1, 0, 0, counting(65'536, 1)}, Blob{1, 0, 1, counting(10, 2)},
                               Blob{1, 0, 2, Bytes(MAX_FRAME, 9)}, Blob{2, 3, 0, {}},
                               Blob{1, 0, 3, counting(65'536, 4)}};
  for (const auto& blob : sent) ASSERT_FALSE(tx.try_send(blob));
  // Dropping the sender closes the channel, so the writer ends after draining it and writer.done()
  // can become true.
  tx = {};
  auto write_all = [](std::shared_ptr<marrowvane_transport::Connection> connection,
                      async::Receiver<Blob> blobs) -> asio::awaitable<bool> {
    auto run = bulk_stream_writer(std::move(connection), std::move(blobs));
    co_await std::move(run);
    co_return true;
  };
  auto writer = start(ctx, write_all(conn_a, std::move(rx)));
  // The writer's frames travel on a unidirectional stream that conn_b accepts.
  auto accepted = start(ctx, conn_b->accept_uni());
  poll_until(ctx, [&] { return accepted.done() && writer.done(); });
  ASSERT_TRUE(accepted.done() && accepted.get());
  ReadAhead reader(std::move(*accepted.get()), 1 << 20);
  std::vector<Blob> arrived;
  for (auto& [head, body] : read_frames(ctx, reader, kBulkHead))
    arrived.push_back(blob_of(std::span<const uint8_t, kBulkHead>(head.data(), kBulkHead), std::move(body)));
  // Only the oversized blob is missing, and the others keep the order they were queued in.
  const std::vector<Blob> expected{sent[0], sent[1], sent[3], sent[4]};
  EXPECT_EQ(arrived, expected);
}

}  // namespace
}  // namespace marrowvane_net
