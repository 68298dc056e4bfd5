// The screen decoder of this platform: H.264 and HEVC through libavcodec; 4:2:0 pictures out,
// their planes (Cb and Cr apart, or NV12's pairs) lent where the decoder left them.
//
// The decoder is built from the parameter sets that travel in key frames and built again
// whenever they change; frames before the first parameter sets fail. One thread uses a decoder
// at a time; it may be moved between threads. Pictures are never larger than the size the
// sender announced, and a stream whose pictures would pass 8192 × 8192 pixels is refused before
// anything is allocated for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/platform.h"

namespace marrowvane_platform::video {

// The codecs this computer can show, most wanted first.
std::vector<std::string> decode_codecs();

// The largest picture area a decoder accepts.
inline constexpr uint64_t kMaxPixels = uint64_t{8192} * 8192;

// What a decoder may take: the largest picture area, and its threads (0: as many as suit this
// computer). A fuzz target wants few of both, so that each input is quick.
struct DecoderLimits {
  uint64_t max_pixels = kMaxPixels;
  int threads = 0;
};

// A decoder of this platform, which can also start over without being opened again.
class VideoDecoder : public ScreenDecoder {
 public:
  // Starts over, as when the stream starts again: pictures in flight and the pictures later
  // frames refer to are dropped, and frames are refused until one brings its parameter sets, as
  // after opening. The decoder built from the same parameter sets is kept, not built again.
  virtual void reset() = 0;
};

// A decoder for a stream announced at that size; "h264" or "hevc" exactly.
marrowvane_core::Result<std::unique_ptr<VideoDecoder>> open_decoder(uint32_t width, uint32_t height,
                                                                     const std::string& codec,
                                                                     DecoderLimits limits = {});

}  // namespace marrowvane_platform::video
