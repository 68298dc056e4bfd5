/*
 * Accepts the extra streams a peer opens on an established connection and hands each one to the
 * code that serves its kind. Each of the two loops waits for the next one-way or two-way stream
 * and spawns a separate task for it, so a slow stream never holds up the next accept. A one-way
 * stream opens with either a header frame naming Blobs or Video, or directly with a bulk frame
 * that carries the first blob. A two-way stream's header picks a tunnel or a link test, and any
 * bytes buffered after that header are passed on.
 */
#include "net/streams.h"

#include <algorithm>
#include <cstring>

#include <asio/this_coro.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "core/log_repeats.h"
#include "net/frame_reader.h"
#include "net/framing.h"
#include "net/tunnel.h"
#include "net/link_test.h"

namespace marrowvane_net {

using marrowvane_transport::Connection;
using marrowvane_transport::RecvStream;
using protocol::StreamKind;

namespace {
// A peer that opens a stream but sends nothing is dropped after these waits instead of holding the
// task open.
constexpr auto kFirstFrameWait = std::chrono::seconds(30);
constexpr auto kHeaderWait = std::chrono::seconds(20);

// A peer that keeps opening unreadable streams is named once a minute, with a count.
log::Repeats& unreadable_streams() {
  // Never destroyed: a session may still be ending while the process takes its statics down.
  static auto* repeats = new log::Repeats();
  return *repeats;
}
}  // namespace

Permit shared_permit(async::Permit permit) { return permit; }

asio::awaitable<Result<async::Permit>> take_bulk_permits(const async::Semaphore& budget, uint64_t n) {
  // A request above the whole budget could never be granted, so it is capped: a blob of 40,000,000
  // bytes waits for all 33,554,432 permits.
  auto take = budget.acquire(std::min<uint64_t>(n, kBulkBudget));
  co_return co_await std::move(take);
}

namespace {

asio::awaitable<void> accept_one_way_stream(std::unique_ptr<RecvStream> recv, std::string peer,
                                            async::Semaphore bulk_budget, std::shared_ptr<Net> net,
                                            async::Semaphore video_budget) {
  auto first = async::timeout(kFirstFrameWait, read_frame_length(*recv, MAX_FRAME));
  auto length = co_await std::move(first);
  // A failed read, a timeout or a zero-length frame all end the stream quietly.
  if (!length || !*length) co_return;
  uint32_t n = **length;
  // A header frame is 13 bytes on the wire, so any frame this short is read as a header. A longer
  // frame can only be a bulk frame sent without a header.
  if (n <= 13) {
    auto read = read_frame_body(*recv, n);
    auto body = co_await std::move(read);
    if (!body) co_return;
    auto kind = read_stream_header(*body);
    if (!kind) {
      if (auto held = unreadable_streams().admit("unreadable first frame", peer))
        log::warn(kTarget, "an unreadable first frame on a stream from {}{}", identity::short_(peer),
                  log::Repeats::held_back(*held));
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
  // Here n is at least 14, so subtracting kBulkHead cannot wrap. The permits cover only the blob's
  // data: a frame of 1014 bytes takes 1000.
  auto take = take_bulk_permits(bulk_budget, n - kBulkHead);
  auto permit = co_await std::move(take);
  if (!permit) co_return;
  auto read = read_frame_body(*recv, n);
  auto body = co_await std::move(read);
  if (!body) co_return;
  // The first kBulkHead bytes are the bulk head and the rest is the blob's data. The permit
  // travels with the blob so that the reader does not take it again.
  Bytes data(body->begin() + kBulkHead, body->end());
  auto blob = blob_of(std::span<const uint8_t, kBulkHead>(body->data(), kBulkHead), std::move(data));
  auto reader = bulk_stream_reader(std::move(recv), peer, FirstBlob{std::move(blob), std::move(*permit)}, net,
                                   bulk_budget);
  co_await std::move(reader);
}

// Renders the kind as Some(name) or None for the log line below.
std::string kind_text(std::span<const uint8_t> body) {
  auto kind = read_stream_header(body);
  if (!kind) return "None";
  return fmt::format("Some({})", protocol::name(*kind));
}

asio::awaitable<void> accept_two_way_stream(marrowvane_transport::BiStream stream,
                                            std::shared_ptr<Connection> connection, std::string peer,
                                            std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net) {
  // The header and what follows it usually arrive together: read through a buffer, and hand
  // what came after the header on.
  FrameReader reader(*stream.recv);
  // The buffered reader may pull bytes past the header. take_rest below keeps those bytes from
  // being lost to the tunnel or the link test.
  auto read = reader.next(SMALL_FRAME_LIMIT, kHeaderWait);
  auto header = co_await std::move(read);
  if (!header) co_return;
  auto kind = read_stream_header(*header);
  if (kind == StreamKind::Tunnel) {
    auto rest = reader.take_rest();
    auto serve = open_tunnel(std::move(stream.recv), peer, std::move(stream.send), config, net, std::move(rest));
    co_await std::move(serve);
    co_return;
  }
  if (kind == StreamKind::Probe) {
    // A link without a known direct flag counts as not direct.
    bool direct = link_of(*connection).direct.value_or(false);
    PrefixedRecv recv(*stream.recv, reader.take_rest());
    auto serve = probe::serve_link_test(*stream.send, recv, direct);
    auto served = co_await std::move(serve);
    if (!served) log::debug(kTarget, "a link test from {} ended: {}", identity::short_(peer), served.error().chain());
    co_return;
  }
  // Two-way streams of any other kind, or with an unreadable header, are logged and dropped.
  log::debug(kTarget, "a two-way {} stream from {}, left unread", kind_text(*header), identity::short_(peer));
}

}  // namespace

asio::awaitable<void> one_way_stream_loop(std::shared_ptr<Connection> connection, std::string peer,
                                          std::shared_ptr<Net> net) {
  // The budgets are created once per loop call and handed to every stream this loop accepts.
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
    // The loop ends once the connection stops yielding streams.
    if (!stream) co_return;
    async::spawn(ex, accept_two_way_stream(std::move(*stream), connection, peer, config, net));
  }
}

}  // namespace marrowvane_net
