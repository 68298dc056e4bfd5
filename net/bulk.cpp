#include "core/async/async.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/read_ahead.h"
#include "net/streams.h"

namespace marrowvane_net {

namespace {

// Blobs written in one go at most: those already waiting join the one taken, since each write
// is a round trip to the endpoint's thread and one per blob would cap the stream at a blob per
// round trip.
constexpr size_t kBlobsPerWrite = 16;
// Bytes the reader takes from its stream beyond the frame part it is reading: enough for one
// round trip to bring several chunks, small beside the bulk budget it may run ahead of.
constexpr size_t kBulkReadAhead = 1 << 20;

// Written blobs the stream may hold unsent before a write waits. The blobs come from a sending
// thread through a channel of a few: when the machine is busy, waking it and this writer can
// take longer than the endpoint's own depth lasts at full speed, and the link would stand idle.
constexpr uint64_t kBulkWriteAhead = 4 << 20;

// A blob too large for one frame is dropped before anything is written, so the stream and
// every later blob on it stay intact.
bool fits(const Blob& blob) {
  if (blob.data.size() + kBulkHead <= MAX_FRAME) return true;
  log::warn(kTarget, "dropping a {}-byte blob", blob.data.size() + kBulkHead);
  return false;
}

// The next frame's length and head when both are already taken in, read without waiting and
// checked as read_headed_frame checks them; nothing when they are not all there yet.
std::optional<Result<HeadedFrame>> held_headed_frame(ReadAhead& stream) {
  if (stream.held() < 4 + kBulkHead) return std::nullopt;
  const Bytes length_bytes = stream.take(4);
  auto length = decode_frame_length(std::span<const uint8_t, 4>(length_bytes.data(), 4), MAX_FRAME);
  if (!length) return Result<HeadedFrame>(fail(std::move(length.error())));
  if (*length < kBulkHead) return Result<HeadedFrame>(failf("frame is {} bytes, too short", *length));
  return Result<HeadedFrame>(HeadedFrame{stream.take(kBulkHead), *length - kBulkHead});
}

}  // namespace

asio::awaitable<void> bulk_stream_writer(std::shared_ptr<marrowvane_transport::Connection> connection,
                                         async::Receiver<Blob> blobs) {
  std::unique_ptr<marrowvane_transport::SendStream> stream;
  for (;;) {
    auto next = blobs.recv();
    auto blob = co_await std::move(next);
    if (!blob) {
      if (stream) (void)stream->finish();
      co_return;
    }
    std::vector<Blob> batch;
    if (fits(*blob)) batch.push_back(std::move(*blob));
    while (batch.size() < kBlobsPerWrite) {
      auto waiting = blobs.try_recv();
      if (!waiting) break;
      if (fits(*waiting)) batch.push_back(std::move(*waiting));
    }
    if (batch.empty()) continue;
    if (!stream) {
      auto open = connection->open_uni();
      auto opened = co_await std::move(open);
      if (!opened) {
        log::debug(kTarget, "no bulk stream: {}", opened.error().message());
        co_return;
      }
      stream = std::move(*opened);
      (void)stream->set_priority(kLowestPriority);
      stream->set_write_ahead(kBulkWriteAhead);
    }
    std::vector<marrowvane_transport::SharedBytes> parts;
    parts.reserve(batch.size() * 2);
    for (auto& b : batch) {
      auto head = bulk_head(b);
      (void)append_frame_parts(parts, head, std::move(b.data));
    }
    auto write = stream->write_chunks(std::move(parts));
    auto written = co_await std::move(write);
    if (!written) {
      log::debug(kTarget, "bulk write failed: {}", written.error().message());
      co_return;
    }
  }
}

asio::awaitable<void> bulk_stream_reader(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                         std::optional<FirstBlob> first, std::shared_ptr<Net> net,
                                         async::Semaphore budget) {
  if (first) net->emit(NetEvent::Blob{peer, std::move(first->blob), shared_permit(std::move(first->permit))});
  ReadAhead stream(std::move(recv), kBulkReadAhead);
  for (;;) {
    Result<std::optional<HeadedFrame>> headed = std::optional<HeadedFrame>();
    if (auto held = held_headed_frame(stream)) {
      if (*held) headed = std::optional(std::move(**held));
      else headed = fail(std::move(held->error()));
    } else {
      auto read = read_headed_frame(stream, MAX_FRAME, kBulkHead);
      headed = co_await std::move(read);
    }
    if (!headed) {
      log::debug(kTarget, "bulk stream from {} ended: {}", identity::short_(peer), headed.error().message());
      co_return;
    }
    if (!*headed) co_return;
    const size_t remaining = (*headed)->remaining;
    auto permit = budget.try_acquire(std::min<uint64_t>(remaining, kBulkBudget));
    if (!permit) {
      auto take = take_bulk_permits(budget, remaining);
      auto taken = co_await std::move(take);
      if (!taken) co_return;
      permit = std::move(*taken);
    }
    Result<Bytes> data = Bytes();
    if (stream.held() >= remaining) {
      data = stream.take(remaining);
    } else {
      auto body = read_frame_body(stream, remaining);
      data = co_await std::move(body);
    }
    if (!data) {
      log::debug(kTarget, "bulk stream from {} ended: {}", identity::short_(peer), data.error().message());
      co_return;
    }
    auto blob = blob_of(std::span<const uint8_t, kBulkHead>((*headed)->head.data(), kBulkHead), std::move(*data));
    net->emit(NetEvent::Blob{peer, std::move(blob), shared_permit(std::move(*permit))});
  }
}

}  // namespace marrowvane_net
