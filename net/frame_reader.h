// Length-prefixed frames read through a buffer: one large read takes in whatever has arrived, and
// every whole frame in it is handed out without reading again. Reads that find bytes already
// arrived take them without waiting, and without a timer. A frame that has begun must go on
// arriving: each further read within 30 s. The wait for a frame's first byte has no limit unless
// the caller gives one.
//
// Bytes read past the last frame handed out stay in the reader; a caller that goes on reading the
// stream raw takes them first (take_rest). Cancelling next() loses nothing: the buffer keeps what
// it had, and the stream keeps what was not yet read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "net/frame_buffer.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;
using marrowvane_transport::RecvStream;

class FrameReader {
 public:
  static constexpr size_t kReadSize = 65'536;
  // Bytes of one frame taken without a wait before other tasks get a turn.
  static constexpr size_t kSliceSize = 262'144;
  explicit FrameReader(RecvStream& recv, Bytes already = {}, size_t read_size = kReadSize)
      : recv_(recv), read_size_(read_size) {
    buffer_.append(std::move(already));
  }

  // The next frame's body. Fails as the unbuffered reads of framing.h do: "frame of {} bytes
  // exceeds limit", "stream finished early ({} bytes read)" inside the length, "stream ended {}
  // bytes short of a frame", "a frame stopped arriving {} bytes short" after 30 s without a
  // byte of a begun frame; and "no frame came in time" (TimedOut) when `first_wait` passed
  // before its first byte.
  asio::awaitable<Result<Bytes>> next(size_t limit, std::optional<clock::Duration> first_wait = std::nullopt);
  // Bytes read past the last frame handed out.
  Bytes take_rest() { return buffer_.take_rest(); }
  // Whether the stream ended cleanly between two frames: the peer finished it with nothing left
  // half-sent.
  bool finished() const { return finished_; }

 private:
  RecvStream& recv_;
  size_t read_size_;
  FrameBuffer buffer_;
  bool finished_ = false;
};

// A stream read after bytes that were taken from it already: those first, then the stream.
class PrefixedRecv final : public RecvStream {
 public:
  PrefixedRecv(RecvStream& inner, Bytes already) : inner_(inner), already_(std::move(already)) {}
  int64_t id() const override { return inner_.id(); }
  asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) override;
  std::optional<Result<std::optional<Bytes>>> read_ready(size_t max_bytes) override;
  asio::awaitable<Result<std::optional<Bytes>>> read_arrived(size_t max_bytes) override;
  Status stop(uint64_t code) override { return inner_.stop(code); }

 private:
  Bytes take(size_t max);
  RecvStream& inner_;
  Bytes already_;
};

}  // namespace marrowvane_net
