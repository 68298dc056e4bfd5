// Frames waiting to be written to one relay connection, bounded: a full outbox drops what comes,
// so a slow reader never makes a sender wait. One writer thread empties it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace marrowvane_transport::relay {

class Outbox {
 public:
  explicit Outbox(size_t capacity) : capacity_(capacity) {}
  // False when full or closed: the frame is dropped.
  bool push(std::vector<uint8_t> frame);
  // Waits for frames and moves them all into `out`; false once closed.
  bool take(std::deque<std::vector<uint8_t>>& out);
  // Drops what waits and wakes the writer for good.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> frames_;
  size_t capacity_;
  bool closed_ = false;
};

class ByteStream;
// Writes what the outbox gives, many frames to a write, until it closes or a write fails (then
// the stream is shut).
void write_outbox(Outbox& outbox, ByteStream& stream);

}  // namespace marrowvane_transport::relay
