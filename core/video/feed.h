// The receiving side of one watched stream: frames come off the network late, twice, out of
// order or not at all; the feed hands a decoder only frames it can decode, in order, and says
// once per loss that a key frame must be asked for.
//
// Not thread-safe: its owner wraps it in a mutex with a condition variable, pushes under the
// mutex, and the decoder thread takes from `ready` under the same mutex. After `push` and
// `resync` the owner turns `wants_key` into `asked` and sends one key-frame request. Memory is
// bounded: at most `ready_limit` frames in `ready` and 6 in `waiting`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "core/video/numbering.h"

namespace marrowvane_core::video {

// One received compressed frame.
struct Frame {
  Bytes data;
  // The stream's running number.
  uint64_t seq = 0;
  uint32_t monitor = 0;
  uint32_t at_ms = 0;
  bool key = false;
};

struct Feed {
  // The number the decoder needs next; none while out of step (only a key frame goes on).
  std::optional<uint64_t> next;
  std::deque<Frame> ready;
  size_t ready_limit = 4;
  // Frames discarded as stale, out of step or in excess; never reset.
  uint64_t dropped = 0;
  // Frames that came ahead of a gap or while out of step.
  std::map<uint64_t, Frame> waiting;
  bool wants_key = false;
  // A key-frame request is out and no key frame came since.
  bool asked = false;

  // True when the frame went into `ready`, or waits while the feed is in step.
  bool push(Frame frame);
  // A new stream: everything held goes, uncounted.
  void reset();
  // The decoder asks to start again from a key frame.
  void resync();

 private:
  bool accept(Frame frame);
  void lose_step();
  void drain();
};

}  // namespace marrowvane_core::video
