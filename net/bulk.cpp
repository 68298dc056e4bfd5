#include "core/async/async.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/streams.h"

namespace marrowvane_net {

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
    // A blob too large for one frame is dropped before anything is written, so the stream and
    // every later blob on it stay intact.
    if (blob->data.size() + kBulkHead > MAX_FRAME) {
      log::warn(kTarget, "dropping a {}-byte blob", blob->data.size() + kBulkHead);
      continue;
    }
    if (!stream) {
      auto open = connection->open_uni();
      auto opened = co_await std::move(open);
      if (!opened) {
        log::debug(kTarget, "no bulk stream: {}", opened.error().message());
        co_return;
      }
      stream = std::move(*opened);
      (void)stream->set_priority(kLowestPriority);
    }
    auto head = bulk_head(*blob);
    auto write = write_frame_parts(*stream, head, std::move(blob->data));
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
  for (;;) {
    auto read = read_headed_frame(*recv, MAX_FRAME, kBulkHead);
    auto headed = co_await std::move(read);
    if (!headed) {
      log::debug(kTarget, "bulk stream from {} ended: {}", identity::short_(peer), headed.error().message());
      co_return;
    }
    if (!*headed) co_return;
    auto take = take_bulk_permits(budget, (*headed)->remaining);
    auto permit = co_await std::move(take);
    if (!permit) co_return;
    auto body = read_frame_body(*recv, (*headed)->remaining);
    auto data = co_await std::move(body);
    if (!data) {
      log::debug(kTarget, "bulk stream from {} ended: {}", identity::short_(peer), data.error().message());
      co_return;
    }
    auto blob = blob_of(std::span<const uint8_t, kBulkHead>((*headed)->head.data(), kBulkHead), std::move(*data));
    net->emit(NetEvent::Blob{peer, std::move(blob), shared_permit(std::move(*permit))});
  }
}

}  // namespace marrowvane_net
