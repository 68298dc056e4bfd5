#include "net/streams.h"

#include <algorithm>
#include <cstring>

#include <asio/this_coro.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "net/framing.h"
#include "net/tunnel.h"
#include "net/link_test.h"

namespace marrowvane_core::net {

using marrowvane_transport::Connection;
using marrowvane_transport::RecvStream;
using protocol::StreamKind;

namespace {
constexpr std::string_view kMagic = "MVSTREAM";
constexpr auto kFirstFrameWait = std::chrono::seconds(30);
constexpr auto kHeaderWait = std::chrono::seconds(20);

void put_be(uint8_t* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
uint64_t get_be(const uint8_t* in, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

std::array<uint8_t, 13> stream_header(StreamKind kind) {
  std::array<uint8_t, 13> out{0, 0, 0, 9};
  std::memcpy(out.data() + 4, kMagic.data(), 8);
  out[12] = static_cast<uint8_t>(kind);
  return out;
}

bool is_header_shaped(std::span<const uint8_t> body) {
  return body.size() == 9 && std::equal(kMagic.begin(), kMagic.end(), body.begin());
}

std::optional<StreamKind> read_stream_header(std::span<const uint8_t> body) {
  if (!is_header_shaped(body)) return std::nullopt;
  return protocol::stream_kind_of(body[8]);
}

std::array<uint8_t, kBulkHead> bulk_head(const Blob& blob) {
  std::array<uint8_t, kBulkHead> h{};
  put_be(h.data(), blob.seq, 8);
  put_be(h.data() + 8, blob.item, 2);
  put_be(h.data() + 10, blob.chunk, 4);
  return h;
}

Blob blob_of(std::span<const uint8_t, kBulkHead> head, Bytes data) {
  Blob b;
  b.seq = get_be(head.data(), 8);
  b.item = static_cast<uint16_t>(get_be(head.data() + 8, 2));
  b.chunk = static_cast<uint32_t>(get_be(head.data() + 10, 4));
  b.data = std::move(data);
  return b;
}

std::array<uint8_t, kVideoHead> video_head(const VideoFrame& f) {
  std::array<uint8_t, kVideoHead> h{};
  put_be(h.data(), f.monitor, 4);
  put_be(h.data() + 4, f.number, 8);
  put_be(h.data() + 12, f.at_ms, 4);
  h[16] = f.key ? 1 : 0;
  return h;
}

VideoFrame video_frame_of(std::span<const uint8_t, kVideoHead> head) {
  VideoFrame f;
  f.monitor = static_cast<uint32_t>(get_be(head.data(), 4));
  f.number = get_be(head.data() + 4, 8);
  f.at_ms = static_cast<uint32_t>(get_be(head.data() + 12, 4));
  f.key = head[16] != 0;
  return f;
}

Permit shared_permit(async::Permit permit) { return permit; }

asio::awaitable<Result<async::Permit>> take_bulk_permits(const async::Semaphore& budget, uint64_t n) {
  auto take = budget.acquire(std::min<uint64_t>(n, kBulkBudget));
  co_return co_await std::move(take);
}

namespace {

asio::awaitable<void> accept_one_way_stream(std::unique_ptr<RecvStream> recv, std::string peer,
                                            async::Semaphore bulk_budget, std::shared_ptr<Net> net,
                                            async::Semaphore video_budget) {
  auto first = async::timeout(kFirstFrameWait, read_frame_length(*recv, MAX_FRAME));
  auto length = co_await std::move(first);
  if (!length || !*length) co_return;
  uint32_t n = **length;
  if (n <= 13) {
    auto read = read_frame_body(*recv, n);
    auto body = co_await std::move(read);
    if (!body) co_return;
    auto kind = read_stream_header(*body);
    if (!kind) {
      log::warn(kTarget, "an unreadable first frame on a stream from {}", identity::short_(peer));
      co_return;
    }
    switch (*kind) {
      case StreamKind::Blobs: {
        auto reader = bulk_stream_reader(std::move(recv), peer, std::nullopt, net, bulk_budget);
        co_await std::move(reader);
        co_return;
      }
      case StreamKind::Video: {
        auto reader = video_stream_reader(std::move(recv), peer, net, video_budget);
        co_await std::move(reader);
        co_return;
      }
      default:
        log::warn(kTarget, "a {} header on a one-way stream from {}", protocol::name(*kind), identity::short_(peer));
        co_return;
    }
  }
  auto take = take_bulk_permits(bulk_budget, n - kBulkHead);
  auto permit = co_await std::move(take);
  if (!permit) co_return;
  auto read = read_frame_body(*recv, n);
  auto body = co_await std::move(read);
  if (!body) co_return;
  Bytes data(body->begin() + kBulkHead, body->end());
  auto blob = blob_of(std::span<const uint8_t, kBulkHead>(body->data(), kBulkHead), std::move(data));
  auto reader = bulk_stream_reader(std::move(recv), peer, FirstBlob{std::move(blob), std::move(*permit)}, net,
                                   bulk_budget);
  co_await std::move(reader);
}

std::string kind_text(std::span<const uint8_t> body) {
  auto kind = read_stream_header(body);
  if (!kind) return "None";
  return fmt::format("Some({})", protocol::name(*kind));
}

asio::awaitable<void> accept_two_way_stream(marrowvane_transport::BiStream stream,
                                            std::shared_ptr<Connection> connection, std::string peer,
                                            std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net) {
  auto read = async::timeout(kHeaderWait, read_frame_with_deadline(*stream.recv, SMALL_FRAME_LIMIT));
  auto header = co_await std::move(read);
  if (!header || !*header) co_return;
  auto kind = read_stream_header(**header);
  if (kind == StreamKind::Tunnel) {
    auto serve = open_tunnel(std::move(stream.recv), peer, std::move(stream.send), config, net);
    co_await std::move(serve);
    co_return;
  }
  if (kind == StreamKind::Probe) {
    bool direct = link_of(*connection).direct.value_or(false);
    auto serve = probe::serve_link_test(*stream.send, *stream.recv, direct);
    auto served = co_await std::move(serve);
    if (!served) log::debug(kTarget, "a link test from {} ended: {}", identity::short_(peer), served.error().chain());
    co_return;
  }
  log::debug(kTarget, "a two-way {} stream from {}, left unread", kind_text(**header), identity::short_(peer));
}

}  // namespace

asio::awaitable<void> one_way_stream_loop(std::shared_ptr<Connection> connection, std::string peer,
                                          std::shared_ptr<Net> net) {
  async::Semaphore bulk_budget(kBulkBudget), video_budget(kVideoBudget);
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = connection->accept_uni();
    auto stream = co_await std::move(next);
    if (!stream) co_return;
    async::spawn(ex, accept_one_way_stream(std::move(*stream), peer, bulk_budget, net, video_budget));
  }
}

asio::awaitable<void> two_way_stream_loop(std::shared_ptr<Connection> connection, std::string peer,
                                          std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = connection->accept_bi();
    auto stream = co_await std::move(next);
    if (!stream) co_return;
    async::spawn(ex, accept_two_way_stream(std::move(*stream), connection, peer, config, net));
  }
}

}  // namespace marrowvane_core::net
