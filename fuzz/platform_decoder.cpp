// A watched stream's frames as they come off the network, damaged: the decoder refuses what it
// cannot use with a reason and never crashes or grows without bound. The input is a codec byte
// (even: H.264, odd: HEVC) and then frames, each a 2-byte big-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/video/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One thread, and pictures no larger than four times the announced size: a damaged parameter
  // set that claims a huge picture is refused before its frames are allocated and cleared, and
  // no threads are started and ended for each input.
  auto decoder = marrowvane_platform::video::open_decoder(256, 256, data[0] % 2 ? "hevc" : "h264",
                                                          {.max_pixels = 512 * 512, .threads = 1});
  if (!decoder) __builtin_trap();
  size_t at = 1;
  for (int frames = 0; at + 2 <= size && frames < 64; ++frames) {
    const size_t len = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    std::span<const uint8_t> frame(data + at + 2, len);
    at += 2 + len;
    auto pictures = (*decoder)->decode(frame, false);
    if (pictures)
      for (const auto& p : *pictures)
        if (!p || p->width > 256 || p->height > 256 || p->luma.size() != uint64_t(p->width) * p->height) __builtin_trap();
  }
  return 0;
}
