// Frames that arrive in any order, repeated, cut off or renumbered: a watched stream's feed
// stays bounded and hands the decoder frames in order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/video/feed.h"

using namespace marrowvane_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  video::Feed feed;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(1, 0);
  uint64_t last_taken = 0;
  bool taken_any = false;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint8_t op = data[i];
    // Numbers near one another, near 16 and near the top of the range.
    uint64_t seq = uint64_t(data[i + 1]) | (uint64_t(data[i + 2]) << 8);
    if (op & 0x40) seq = UINT64_MAX - seq;
    switch (op & 0x07) {
      case 0: feed.reset(); taken_any = false; break;
      case 1: feed.resync(); taken_any = false; break;
      case 2:
        if (!feed.ready.empty()) {
          const auto& f = feed.ready.front();
          // In order within a run of frames that follow a key frame.
          if (taken_any && !f.key && f.seq <= last_taken) __builtin_trap();
          last_taken = f.seq;
          taken_any = true;
          feed.ready.pop_front();
        }
        break;
      default: {
        const uint64_t dropped = feed.dropped;
        feed.push({bytes, seq, 0, 0, (op & 0x08) != 0});
        if (feed.dropped < dropped) __builtin_trap();
        if (feed.wants_key && feed.asked && (op & 0x10)) feed.wants_key = false;
        if (feed.wants_key && (op & 0x20)) {
          feed.wants_key = false;
          feed.asked = true;
        }
      }
    }
    if (feed.ready.size() > feed.ready_limit || feed.waiting.size() > 6) __builtin_trap();
  }
  return 0;
}
