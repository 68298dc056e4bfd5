// A decoded picture of a watched screen: 4:2:0 planes in memory, each row `stride` bytes apart,
// and its conversion to RGBA on the processor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::picture {

// A picture's planes as they lie in memory: luma, and chroma either as Cb, Cr pairs side by
// side (NV12) or, when `cr` is not empty, as Cb in `chroma` and Cr in `cr`, each
// ceil(width / 2) bytes a row.
struct Planes {
  std::span<const uint8_t> luma;
  uint64_t luma_stride = 0;
  std::span<const uint8_t> chroma;
  uint64_t chroma_stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> cr = {};
  uint64_t cr_stride = 0;
  // Every row the size and strides promise lies inside its plane.
  bool whole() const;
};

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  // width × height luma bytes, rows luma_stride apart.
  std::span<const uint8_t> luma;
  uint32_t luma_stride = 0;
  // ceil(width / 2) × ceil(height / 2) Cb, Cr pairs, rows chroma_stride bytes apart (NV12);
  // or, when `cr` is not empty, Cb alone here and Cr in `cr`, rows cr_stride apart, as a decoder
  // leaves them: the card takes them as two textures, so nothing interleaves them every frame.
  std::span<const uint8_t> chroma;
  uint32_t chroma_stride = 0;
  std::span<const uint8_t> cr;
  uint32_t cr_stride = 0;
  // What keeps the planes' bytes: the picture's own copies, or a decoder's buffers lent to it
  // (a decoded plane is shown where it lies rather than copied, every frame). Shared, so that
  // a copy of the picture keeps them too; the bytes never change while it is held.
  std::shared_ptr<const void> planes_held;
  // A picture that came as colour already (no planes): width × height × 4 bytes, rows top to
  // bottom. Empty for NV12.
  std::vector<uint8_t> colour;

  // Packed planes of a picture with no row padding.
  static Picture packed(uint32_t width, uint32_t height, std::vector<uint8_t> luma, std::vector<uint8_t> chroma);
  // Planes with rows `luma_stride` and `chroma_stride` bytes apart, held by the picture.
  static Picture strided(uint32_t width, uint32_t height, std::vector<uint8_t> luma, uint32_t luma_stride,
                         std::vector<uint8_t> chroma, uint32_t chroma_stride);
  // Planes that lie in memory `held` keeps, which must not change while it does.
  static Picture lent(uint32_t width, uint32_t height, std::span<const uint8_t> luma, uint32_t luma_stride,
                      std::span<const uint8_t> chroma, uint32_t chroma_stride, std::shared_ptr<const void> held);
  // Luma, Cb and Cr each in a plane of its own, in memory `held` keeps.
  static Picture lent_split(uint32_t width, uint32_t height, std::span<const uint8_t> luma, uint32_t luma_stride,
                            std::span<const uint8_t> cb, uint32_t cb_stride, std::span<const uint8_t> cr,
                            uint32_t cr_stride, std::shared_ptr<const void> held);

  static Picture from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> rgba);
  bool is_rgba() const { return !colour.empty(); }
  bool split_chroma() const { return !cr.empty(); }
  Planes planes() const { return {luma, luma_stride, chroma, chroma_stride, width, height, cr, cr_stride}; }

  // width × height × 4 bytes, rows top to bottom, alpha 255: BT.709 video range in 8-bit
  // fixed point, the arithmetic the graphics card's shader uses. Refuses planes shorter than
  // the size and strides say, rather than read past them.
  marrowvane_core::Result<std::vector<uint8_t>> rgba() const;
};

// Fills `band`, a whole number of rows of width × 4 bytes starting at `first_row`, with RGBA.
// The planes must be whole.
void convert_rows(const Planes& planes, uint32_t first_row, std::span<uint8_t> band);
// width × height × 4 bytes of RGBA from packed planes, converted in bands of rows on up to 8
// threads (one band for each started 64 rows); pictures of 64 rows or fewer are converted on the
// calling thread. Planes shorter than the size give no bytes.
std::vector<uint8_t> rgba_from_nv12(uint32_t width, uint32_t height, std::span<const uint8_t> luma,
                                    std::span<const uint8_t> chroma);
// How many bands a picture of that height is converted in on `processors` processors.
uint32_t rgba_bands(uint32_t height, uint32_t processors);
// `count` rows of `row_bytes` bytes, `stride` apart in `plane`, packed; the caller has checked
// that they lie inside the plane.
std::vector<uint8_t> copy_rows(const uint8_t* plane, uint64_t stride, uint64_t row_bytes, uint64_t count);

}  // namespace marrowvane_platform::picture
