// PNG pictures (libpng): encoding RGBA, reading a picture's size from its header alone, and
// decoding to RGBA.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::png {

// 8 bits per channel, straight alpha; `rgba` holds width × height × 4 bytes.
Result<std::vector<uint8_t>> encode_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// Width and height from the header, nothing decoded; fails with libpng's text for bytes
// that are not a PNG.
Result<std::pair<uint32_t, uint32_t>> size(std::span<const uint8_t> png);

// A decoded picture: width × height pixels, four bytes each (straight alpha), rows from the top.
struct Rgba {
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
};
// Decodes a PNG whose header says at most `max_side` pixels either way; a larger one is refused
// before any pixel is read. Fails with libpng's text for bytes that are not a whole PNG.
Result<Rgba> decode_rgba(std::span<const uint8_t> png, uint32_t max_side);

}  // namespace marrowvane_core::png
