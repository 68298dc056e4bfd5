// The extra streams of an established session: the header that opens each of them, the loops
// that accept them, and the bulk and video streams in both directions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/protocol/handshake.h"
#include "net/net.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;

inline constexpr size_t kBulkBudget = 33'554'432;
inline constexpr size_t kVideoBudget = 16'777'216;
inline constexpr size_t kBulkHead = 14;
inline constexpr size_t kVideoHead = 17;
inline constexpr int32_t kLowestPriority = INT32_MIN;

// The 13 bytes of an extra stream's header frame: length 9, "MVSTREAM", the kind.
std::array<uint8_t, 13> stream_header(protocol::StreamKind kind);
// The kind of a header frame's body; none when the body is not a header of a known kind.
std::optional<protocol::StreamKind> read_stream_header(std::span<const uint8_t> body);
// Whether the body is "MVSTREAM" with any kind byte.
bool is_header_shaped(std::span<const uint8_t> body);

// The bulk frame head of a blob, and a blob from a head and its data.
std::array<uint8_t, kBulkHead> bulk_head(const Blob& blob);
Blob blob_of(std::span<const uint8_t, kBulkHead> head, Bytes data);
// The 17-byte video frame head, and a frame from a head (its data left empty).
std::array<uint8_t, kVideoHead> video_head(const VideoFrame& frame);
VideoFrame video_frame_of(std::span<const uint8_t, kVideoHead> head);

// Permits for a blob's data, at most the whole budget; waits until they are free.
asio::awaitable<Result<async::Permit>> take_bulk_permits(const async::Semaphore& budget, uint64_t n);

asio::awaitable<void> one_way_stream_loop(std::shared_ptr<marrowvane_transport::Connection> connection,
                                          std::string peer, std::shared_ptr<Net> net);
asio::awaitable<void> two_way_stream_loop(std::shared_ptr<marrowvane_transport::Connection> connection,
                                          std::string peer, std::shared_ptr<const NetConfig> config,
                                          std::shared_ptr<Net> net);

asio::awaitable<void> bulk_stream_writer(std::shared_ptr<marrowvane_transport::Connection> connection,
                                         async::Receiver<Blob> blobs);
struct FirstBlob {
  Blob blob;
  async::Permit permit;
};
asio::awaitable<void> bulk_stream_reader(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                         std::optional<FirstBlob> first, std::shared_ptr<Net> net,
                                         async::Semaphore budget);

asio::awaitable<void> video_stream_writer(std::shared_ptr<marrowvane_transport::Connection> connection,
                                          async::Receiver<VideoFrame> frames);
asio::awaitable<void> video_stream_reader(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                          std::shared_ptr<Net> net, async::Semaphore budget);

// A permit as the events carry it: given back when the last holder lets go.
Permit shared_permit(async::Permit permit);

}  // namespace marrowvane_net
