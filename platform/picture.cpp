#include "platform/picture.h"

#include <algorithm>

namespace marrowvane_platform::picture {

namespace {

uint8_t channel(int32_t sum) {
  // sum / 256, clamped to 0..255 and rounded to the nearest byte as the GL output does.
  int32_t v = (sum + 128) >> 8;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Whether `rows` rows of `row_bytes` bytes, `stride` apart, fit in `size` bytes.
bool fits(uint64_t size, uint64_t rows, uint64_t row_bytes, uint64_t stride) {
  if (rows == 0 || row_bytes == 0) return true;
  if (stride < row_bytes) return false;
  return (rows - 1) * stride + row_bytes <= size;
}

}  // namespace

Picture Picture::packed(uint32_t width, uint32_t height, std::vector<uint8_t> luma, std::vector<uint8_t> chroma) {
  Picture p;
  p.width = width;
  p.height = height;
  p.luma = std::move(luma);
  p.luma_stride = width;
  p.chroma = std::move(chroma);
  p.chroma_stride = ((width + 1) / 2) * 2;
  return p;
}

Picture Picture::from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  Picture p;
  p.width = width;
  p.height = height;
  p.colour = std::move(rgba);
  return p;
}

marrowvane_core::Result<std::vector<uint8_t>> Picture::rgba() const {
  if (is_rgba()) {
    if (colour.size() != uint64_t(width) * height * 4)
      return tl::unexpected(marrowvane_core::Error("the picture's pixels do not match its size"));
    return colour;
  }
  uint64_t cw = (uint64_t(width) + 1) / 2, ch = (uint64_t(height) + 1) / 2;
  if (!fits(luma.size(), height, width, luma_stride) || !fits(chroma.size(), ch, cw * 2, chroma_stride)) {
    return tl::unexpected(marrowvane_core::Error("the picture's planes are shorter than its size"));
  }
  std::vector<uint8_t> out(uint64_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* lrow = luma.data() + uint64_t(y) * luma_stride;
    const uint8_t* crow = chroma.data() + uint64_t(y / 2) * chroma_stride;
    uint8_t* o = out.data() + uint64_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      int32_t l = (int32_t(lrow[x]) - 16) * 298;
      int32_t cb = int32_t(crow[(x / 2) * 2]) - 128;
      int32_t cr = int32_t(crow[(x / 2) * 2 + 1]) - 128;
      o[0] = channel(l + 459 * cr);
      o[1] = channel(l - 55 * cb - 136 * cr);
      o[2] = channel(l + 541 * cb);
      o[3] = 255;
      o += 4;
    }
  }
  return out;
}

}  // namespace marrowvane_platform::picture
