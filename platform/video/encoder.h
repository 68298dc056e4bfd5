// The screen encoder of this platform: H.264 in the High profile through libavcodec's libx264
// (HEVC through libx265 exists, but is too slow here to be offered), tuned for latency: the
// fastest preset, no frames held back, no B-frames, parameter sets before every key frame, a key frame at least
// every 10 s. Pictures go in as NV12, BT.709 video range.
//
// Not thread-safe: its owner serialises `encode` and the setters. The bit rate and frame rate
// change between frames without reopening.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/video/plan.h"
#include "platform/platform.h"

namespace marrowvane_platform::video {

// Bits a second for a plan: width × height × fps × 0.07 × detail / 100, within 1 to 20 Mbit/s.
uint32_t plan_bitrate(const MirrorPlan& plan);
// The codecs this computer sends with.
std::vector<std::string> encode_codecs();

// One picture's NV12 planes, packed (no row padding).
struct Nv12 {
  std::span<const uint8_t> luma;
  std::span<const uint8_t> chroma;
};

class Encoder {
 public:
  // "h264" or "hevc"; the plan's size must be even.
  static marrowvane_core::Result<std::unique_ptr<Encoder>> open(const MirrorPlan& plan, const std::string& codec);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses one picture stamped `at_ms` after the first; the frames that came out (with
  // zero latency, the frame of this picture). `key` forces a key frame.
  marrowvane_core::Result<std::vector<EncodedFrame>> encode(const Nv12& picture, uint32_t at_ms, bool key);

  // The encoder's own picture, for a capture to convert into directly rather than through a
  // copy: NV12 planes and their strides, valid until the next call. None for HEVC, whose
  // encoder takes its chroma in two planes.
  struct Canvas {
    uint8_t* luma = nullptr;
    int luma_stride = 0;
    uint8_t* chroma = nullptr;
    int chroma_stride = 0;
  };
  marrowvane_core::Result<std::optional<Canvas>> canvas();
  // Compresses what the canvas holds, as `encode` compresses a picture.
  marrowvane_core::Result<std::vector<EncodedFrame>> encode_canvas(uint32_t at_ms, bool key);
  // From the next frame on.
  void set_bitrate(uint32_t bps);
  uint32_t bitrate() const { return bitrate_; }
  uint32_t base_bitrate() const { return base_bitrate_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool hevc() const { return hevc_; }

 private:
  struct Av;
  Encoder() = default;
  std::unique_ptr<Av> av_;
  uint32_t width_ = 0, height_ = 0;
  uint32_t bitrate_ = 0, base_bitrate_ = 0;
  bool hevc_ = false;
  int64_t last_pts_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_key_;
  uint32_t since_key_ = 0;
  uint32_t key_every_ = 0;
};

// Whether no other frame depends on this one, from its NAL headers: H.264 slices with
// nal_ref_idc 0; HEVC slices of the sub-layer non-reference types.
bool droppable(std::span<const uint8_t> annex_b, bool hevc);

}  // namespace marrowvane_platform::video
