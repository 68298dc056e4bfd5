// The sending side's bookkeeping of single frames: running numbers for one stream (one screen
// sent to one peer) and one watcher's queue of compressed frames.
//
// Numbers of one (peer, screen) never repeat within a process: every new stream starts 16 above
// the highest number an earlier stream of the same pair used, so the receiving side sees a new
// stream as moving on, never as old frames. `Numbering::next` takes no lock and may run on any
// thread. A `SendQueue` is guarded by its owner's mutex; it holds at most `limit` frames and
// discards rather than waits, dropping only frames nothing depends on unless it must start
// again from a key frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace marrowvane_core::video {

// One compressed frame, shared by every watcher's queue without copying.
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

class Numbering {
 public:
  Numbering(const std::string& peer, uint32_t monitor);
  // The number of the frame being sent now.
  uint64_t next();

 private:
  std::shared_ptr<std::atomic<uint64_t>> shared_;
  std::atomic<uint64_t> next_;
};

struct Pending {
  Bytes data;
  uint32_t at_ms = 0;
  bool key = false;
  // No other frame depends on it.
  bool droppable = false;
};

struct SendQueue {
  std::deque<Pending> frames;
  size_t limit = 2;
  // Every frame this queue discarded; never reset.
  uint64_t dropped = 0;
  // Only a key frame is taken; a new queue starts so.
  bool waiting_for_key = true;
  // A key frame was asked for on behalf of this wait.
  bool key_asked = false;

  // Offers one frame: true when it was queued, false when it was discarded.
  bool push(Pending frame);
};

}  // namespace marrowvane_core::video
