// What waits to be written to one relay client, bounded both in frames and in bytes: a client
// that stops reading costs at most `most_bytes` of memory, however large the frames sent to it.
// Bytes taken for a write still count until `written` says they left, so a write in progress
// cannot double what one client holds.
//
// Not thread-safe: the server's event loop alone touches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace marrowvane_relay {

class ClientQueue {
 public:
  ClientQueue(size_t most_frames, size_t most_bytes) : most_frames_(most_frames), most_bytes_(most_bytes) {}
  // Queues `count` frames encoded back to back; false when they would go over either bound:
  // they are dropped, all of them.
  bool push(std::span<const uint8_t> frames, size_t count = 1);
  // Moves what waits into `out` (at most about `most` bytes, whole frames), for one write.
  void take(std::vector<uint8_t>& out, size_t most);
  // The write of `bytes` taken earlier is over: their room is free again.
  void written(size_t bytes);
  bool empty() const { return chunks_.empty(); }
  // Bytes queued or taken and not yet written.
  size_t bytes() const { return bytes_; }

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t frames = 0;
  };
  // Frames that come one by one are gathered into chunks of about this size, so many small
  // packets cost one allocation and go out in one write.
  static constexpr size_t kChunkBytes = 16 * 1024;

  std::deque<Chunk> chunks_;
  size_t frames_ = 0;  // frames waiting in chunks_
  size_t bytes_ = 0;   // bytes waiting in chunks_ or taken and not yet written
  size_t most_frames_, most_bytes_;
};

}  // namespace marrowvane_relay
