// A decoded picture of a watched screen: NV12 planes in memory, each row `stride` bytes apart,
// and its conversion to RGBA on the processor.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::picture {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  // width × height luma bytes, rows luma_stride apart.
  std::vector<uint8_t> luma;
  uint32_t luma_stride = 0;
  // ceil(width / 2) × ceil(height / 2) Cb, Cr pairs, rows chroma_stride bytes apart.
  std::vector<uint8_t> chroma;
  uint32_t chroma_stride = 0;
  // A picture that came as colour already (no planes): width × height × 4 bytes, rows top to
  // bottom. Empty for NV12.
  std::vector<uint8_t> colour;

  // Packed planes of a picture with no row padding.
  static Picture packed(uint32_t width, uint32_t height, std::vector<uint8_t> luma, std::vector<uint8_t> chroma);

  static Picture from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
  bool is_rgba() const { return !colour.empty(); }

  // width × height × 4 bytes, rows top to bottom, alpha 255: BT.709 video range in 8-bit
  // fixed point, the arithmetic the graphics card's shader uses. Refuses planes shorter than
  // the size and strides say, rather than read past them.
  marrowvane_core::Result<std::vector<uint8_t>> rgba() const;
};

}  // namespace marrowvane_platform::picture
