// What waits to be written to one relay client, bounded both in frames and in bytes: a client
// that stops reading costs at most `most_bytes` of memory, however large the frames sent to it.
// Bytes taken for a write still count until `written` says they left, so a write in progress
// cannot double what one client holds.
//
// All queues together draw on one `QueueBudget`, so that many clients that read slowly cannot
// hold `most_bytes` each without end: a frame that would go over the budget first sheds the
// oldest waiting frames of the queue that holds the most, and is dropped itself when its own
// queue is that one.
//
// Not thread-safe: the server's event loop alone touches them, but for `QueueBudget`'s figures.
// The budget outlives its queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace marrowvane_relay {

class ClientQueue;

class QueueBudget {
 public:
  explicit QueueBudget(size_t most) : most_(most) {}
  QueueBudget(const QueueBudget&) = delete;
  QueueBudget& operator=(const QueueBudget&) = delete;

  size_t most() const { return most_; }
  // Bytes all queues hold, waiting or being written; any thread may ask.
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  // Frames shed from the largest queues to make room, since the start; any thread may ask.
  uint64_t shed_frames() const { return shed_frames_.load(std::memory_order_relaxed); }

 private:
  friend class ClientQueue;
  // Sheds others' frames until `bytes` more fit; false when `asking` holds the most itself.
  bool make_room(size_t bytes, const ClientQueue& asking);

  size_t most_;
  std::atomic<size_t> used_{0};
  std::atomic<uint64_t> shed_frames_{0};
  // Queues with frames waiting, by the bytes waiting, the largest last.
  std::set<std::pair<size_t, ClientQueue*>> waiting_;
};

// What became of frames offered to a queue.
enum class Pushed {
  Queued,
  Full,        // over the queue's own bounds: dropped
  OverBudget,  // over the budget, and this queue holds the most: dropped
};

class ClientQueue {
 public:
  // Without a budget, only the queue's own bounds hold.
  ClientQueue(size_t most_frames, size_t most_bytes, QueueBudget* budget = nullptr)
      : most_frames_(most_frames), most_bytes_(most_bytes), budget_(budget) {}
  ~ClientQueue();
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // Queues `count` frames encoded back to back, or drops them all.
  Pushed push(std::span<const uint8_t> frames, size_t count = 1);
  // Moves what waits into `out` (at most about `most` bytes, whole frames), for one write.
  void take(std::vector<uint8_t>& out, size_t most);
  // The write of `bytes` taken earlier is over: their room is free again.
  void written(size_t bytes);
  bool empty() const { return chunks_.empty(); }
  // Bytes queued or taken and not yet written.
  size_t bytes() const { return bytes_; }

 private:
  friend class QueueBudget;
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t frames = 0;
  };
  // Frames that come one by one are gathered into chunks of about this size, so many small
  // packets cost one allocation and go out in one write.
  static constexpr size_t kChunkBytes = 16 * 1024;

  // Drops the oldest waiting chunk, for the budget.
  void shed();
  void set_waiting(size_t bytes);
  void add_used(size_t bytes);
  void free_used(size_t bytes);

  std::deque<Chunk> chunks_;
  size_t frames_ = 0;   // frames waiting in chunks_
  size_t waiting_ = 0;  // bytes waiting in chunks_
  size_t bytes_ = 0;    // bytes waiting in chunks_ or taken and not yet written
  size_t most_frames_, most_bytes_;
  QueueBudget* budget_;
};

}  // namespace marrowvane_relay
