// Frames waiting to be written to one relay connection, bounded in frames and in bytes: a full
// outbox drops what comes, so a slow reader never makes a sender wait, and a relay that stops
// reading costs at most the byte bound of memory, however large the frames. Bytes the writer took
// count until its write is over, so a write stuck on such a relay cannot double what is held. One writer thread empties it. A sender that finds
// the connection quiet (nothing waiting, nothing sent for a moment) and the stream ready writes
// its frame itself, sparing a thread hand-off; busy traffic goes through the writer, which
// writes many frames at a time beside the senders.
//
// One write at a time: the writer and a sender writing directly claim the stream in turn under
// the outbox's lock, so frames go out in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace marrowvane_transport::relay {

class ByteStream;

class Outbox {
 public:
  // Holds at most `capacity` frames and `most_bytes` bytes; a sender writes directly only after
  // `quiet` without frames.
  explicit Outbox(size_t capacity, std::chrono::microseconds quiet = std::chrono::microseconds(100),
                  size_t most_bytes = 4 << 20)
      : capacity_(capacity), most_bytes_(most_bytes), quiet_(quiet) {}
  // Queues `count` frames encoded back to back for the writer; false when full or closed: they
  // are dropped.
  bool push(std::vector<uint8_t> frames, size_t count = 1);
  // Writes `count` frames, encoded back to back, to `stream` from the calling thread when nothing
  // waits before them and the stream takes bytes without blocking; queues them as `push` does
  // otherwise (all or none). False when dropped or the write failed (the stream is then shut).
  bool send(std::vector<uint8_t> frames, ByteStream& stream, size_t count = 1);
  // Waits for frames while no write is under way and moves them all into `out`, claiming the
  // stream until `release`; false once closed.
  bool take(std::deque<std::vector<uint8_t>>& out);
  void release();
  // Drops what waits and wakes the writer for good.
  void close();

 private:
  bool push_locked(std::vector<uint8_t>& frames, size_t count);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> frames_;
  size_t queued_ = 0;  // frames in frames_, some entries holding several
  size_t bytes_ = 0;   // bytes in frames_, and those the writer took and has not yet released
  size_t taken_ = 0;   // bytes the writer took
  size_t capacity_;
  size_t most_bytes_;
  std::chrono::microseconds quiet_;
  std::chrono::steady_clock::time_point last_frame_{};
  bool closed_ = false;
  bool writing_ = false;
};

// Writes what the outbox gives, many frames to a write, until it closes or a write fails (then
// the stream is shut).
void write_outbox(Outbox& outbox, ByteStream& stream);

}  // namespace marrowvane_transport::relay
