// A watched stream's frames as they come off the network, damaged: the decoder refuses what it
// cannot use with a reason and never crashes or grows without bound. The input is a codec byte
// (even: H.264, odd: HEVC) and then frames, each a 2-byte big-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/picture.h"
#include "platform/video/decoder.h"

namespace {

// One thread, and pictures no larger than four times the announced size: a damaged parameter set
// that claims a huge picture is refused before its frames are allocated and cleared, and no
// threads are started and ended for each input.
std::unique_ptr<marrowvane_platform::video::VideoDecoder> open(const char* codec) {
  auto decoder = marrowvane_platform::video::open_decoder(256, 256, codec, {.max_pixels = 512 * 512, .threads = 1});
  if (!decoder) __builtin_trap();
  return std::move(*decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One decoder of each codec serves every input, started over before each as a stream that
  // starts again: opening libavcodec's decoder costs many times what a short input's frames do.
  // It is built again only where an input's parameter sets differ from the last ones.
  static const auto h264 = open("h264");
  static const auto hevc = open("hevc");
  auto& decoder = data[0] % 2 ? *hevc : *h264;
  decoder.reset();
  size_t at = 1;
  for (int frames = 0; at + 2 <= size && frames < 64; ++frames) {
    const size_t len = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    std::span<const uint8_t> frame(data + at + 2, len);
    at += 2 + len;
    auto pictures = decoder.decode(frame, false);
    if (pictures)
      for (const auto& p : *pictures)
        if (!p || p->width > 256 || p->height > 256 || !p->planes().whole())
          __builtin_trap();
  }
  return 0;
}
