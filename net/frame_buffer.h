// Length-prefixed frames cut out of bytes as they arrive, with no I/O: what the buffered frame
// reader and its fuzz target share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;

// Bytes in, whole frames out. An announced length over the limit is refused as soon as its 4
// bytes are in, before anything is set aside for the body; the buffer only ever holds bytes that
// arrived.
class FrameBuffer {
 public:
  void append(std::span<const uint8_t> bytes);
  // Takes the vector over without a copy when nothing is buffered.
  void append(Bytes&& bytes);
  // The next whole frame's body; nothing while it is incomplete.
  Result<std::optional<Bytes>> next(size_t limit);
  // Bytes buffered and not yet handed out.
  size_t size() const { return buf_.size() - pos_; }
  // How many more bytes the frame that has begun needs at least (the length's missing bytes
  // while it is incomplete).
  size_t missing() const;
  // The bytes past the frames handed out, which now belong to the caller.
  Bytes take_rest();

 private:
  Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace marrowvane_net
