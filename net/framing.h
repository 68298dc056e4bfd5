// Length-prefixed frames on one half of a peer stream: a 4-byte big-endian length, then the
// body. Writers send at most 4 MiB; readers pass their own limit. These operations never log:
// their callers log, and give a stream up after any failure on it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/message.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;
using marrowvane_transport::RecvStream;
using marrowvane_transport::SendStream;

inline constexpr size_t MAX_FRAME = 4'194'304;
inline constexpr size_t HANDSHAKE_FRAME_LIMIT = 131'072;
inline constexpr size_t SMALL_FRAME_LIMIT = 4'096;
inline constexpr size_t PROBE_FRAME_LIMIT = 1'024;
inline constexpr std::chrono::seconds CHUNK_WAIT{30};

// Writes n as the 4-byte big-endian length of a frame.
void put_frame_length(uint8_t* out, uint32_t n);
// Length and body in one buffer, or "frame too large".
Result<Bytes> encode_frame(std::span<const uint8_t> body);
// The announced length, checked against the limit ("frame of {} bytes exceeds limit").
Result<uint32_t> decode_frame_length(std::span<const uint8_t, 4> bytes, size_t limit);

asio::awaitable<Status> write_frame(SendStream& send, std::span<const uint8_t> body);
// The length and a copy of the head, then the body without copying it.
asio::awaitable<Status> write_frame_parts(SendStream& send, std::span<const uint8_t> head, Bytes body);
// Adds one such frame to buffers that several frames go out in at once; "frame too large".
Status append_frame_parts(std::vector<marrowvane_transport::SharedBytes>& chunks, std::span<const uint8_t> head,
                          Bytes body);
asio::awaitable<Status> write_owned_frame(SendStream& send, Bytes body);
// Fails "the other end took nothing in for {}s" when the frame was not taken in in time.
asio::awaitable<Status> write_frame_within(std::chrono::seconds timeout, SendStream& send,
                                           std::span<const uint8_t> body);

// Waits for the next frame's length without limit of time.
asio::awaitable<Result<uint32_t>> read_frame_length(RecvStream& recv, size_t limit);
// Exactly length bytes, however slowly they come: it fails only after 30 s in which no byte
// came. The buffer grows only with what arrived, so an announced length costs nothing until its
// bytes come.
asio::awaitable<Result<Bytes>> read_frame_body(RecvStream& recv, size_t length);
asio::awaitable<Result<Bytes>> read_frame_with_deadline(RecvStream& recv, size_t limit);

struct HeadedFrame {
  Bytes head;
  size_t remaining = 0;
};
// Nothing at the stream's clean end (before any length byte).
asio::awaitable<Result<std::optional<HeadedFrame>>> read_headed_frame(RecvStream& recv, size_t limit,
                                                                      size_t head_size);
// The next frame as a message; "no {what}" when none came in time.
asio::awaitable<Result<protocol::Message>> read_message_within(RecvStream& recv, std::chrono::seconds timeout,
                                                               std::string_view what);

}  // namespace marrowvane_net
