/*
 * Builds pictures from planes that are owned, lent, or already in colour, and converts 4:2:0
 * planes to RGBA with fixed-point arithmetic. The plane constructors all end in lent, which only
 * records spans, strides and the holder of their bytes. Conversion first checks Planes::whole.
 * convert_banded then splits the rows into bands, each filled by convert_rows, on threads of their
 * own where they can be started. convert_rows walks pairs of rows that share a chroma row and
 * pairs of columns that share one Cb, Cr sample.
 */
#include "platform/picture.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace marrowvane_platform::picture {

namespace {

uint8_t channel(int32_t sum) {
  // sum / 256, clamped to 0..255 and rounded to the nearest byte as the GL output does.
  int32_t v = (sum + 128) >> 8;
  // The arithmetic shift floors negative sums, and the clamp then maps them to 0: a sum of -300
  // gives -1, then 0.
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// Whether `rows` rows of `row_bytes` bytes, `stride` apart, fit in `size` bytes.
bool fits(uint64_t size, uint64_t rows, uint64_t row_bytes, uint64_t stride) {
  if (rows == 0 || row_bytes == 0) return true;
  if (stride < row_bytes) return false;
  // The last row needs only its own bytes, not a whole stride: 3 rows of 10 bytes, 16 apart, need
  // 2 × 16 + 10 = 42 bytes. A stride shorter than a row is refused.
  return (rows - 1) * stride + row_bytes <= size;
}

}  // namespace

Picture Picture::packed(uint32_t width, uint32_t height, std::vector<uint8_t> luma, std::vector<uint8_t> chroma) {
  // Without padding, a chroma row holds ceil(width / 2) Cb, Cr pairs: width 5 gives a stride of 6.
  return strided(width, height, std::move(luma), width, std::move(chroma), ((width + 1) / 2) * 2);
}

Picture Picture::strided(uint32_t width, uint32_t height, std::vector<uint8_t> luma, uint32_t luma_stride,
                         std::vector<uint8_t> chroma, uint32_t chroma_stride) {
  struct Own {
    std::vector<uint8_t> luma, chroma;
  };
  // The vectors move into one shared holder first, and the spans are taken from the holder's
  // vectors, so they stay valid for as long as planes_held keeps it.
  auto own = std::make_shared<Own>(Own{std::move(luma), std::move(chroma)});
  const std::span<const uint8_t> l = own->luma, c = own->chroma;
  return lent(width, height, l, luma_stride, c, chroma_stride, std::move(own));
}

Picture Picture::lent(uint32_t width, uint32_t height, std::span<const uint8_t> luma, uint32_t luma_stride,
                      std::span<const uint8_t> chroma, uint32_t chroma_stride, std::shared_ptr<const void> held) {
  Picture p;
  p.width = width;
  p.height = height;
  p.luma = luma;
  p.luma_stride = luma_stride;
  p.chroma = chroma;
  p.chroma_stride = chroma_stride;
  p.planes_held = std::move(held);
  return p;
}

Picture Picture::lent_split(uint32_t width, uint32_t height, std::span<const uint8_t> luma, uint32_t luma_stride,
                            std::span<const uint8_t> cb, uint32_t cb_stride, std::span<const uint8_t> cr,
                            uint32_t cr_stride, std::shared_ptr<const void> held) {
  Picture p = lent(width, height, luma, luma_stride, cb, cb_stride, std::move(held));
  p.cr = cr;
  p.cr_stride = cr_stride;
  return p;
}

Picture Picture::from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  Picture p;
  p.width = width;
  p.height = height;
  p.colour = std::move(rgba);
  return p;
}

bool Planes::whole() const {
  // Chroma is subsampled rounding up, so an odd size keeps its last column and row: 5 × 3 pixels
  // give 3 × 2 chroma samples, 6 bytes a row when interleaved.
  const uint64_t cw = (uint64_t(width) + 1) / 2, ch = (uint64_t(height) + 1) / 2;
  if (!fits(luma.size(), height, width, luma_stride)) return false;
  if (!cr.empty()) return fits(chroma.size(), ch, cw, chroma_stride) && fits(cr.size(), ch, cw, cr_stride);
  return fits(chroma.size(), ch, cw * 2, chroma_stride);
}

namespace {

// One row: Cb and Cr of column pair i at cb[i * kStep] and cr[i * kStep] (2 for NV12's pairs,
// 1 for planes of their own).
template <uint64_t kStep>
void convert_row(const uint8_t* lrow, const uint8_t* cb_row, const uint8_t* cr_row, uint64_t w, uint8_t* o) {
  for (uint64_t x = 0; x < w; x += 2) {
    // Two neighbouring columns share one Cb, Cr sample; the inner loop stops at w, so the last
    // pair of an odd width has one pixel.
    const int32_t cb = int32_t(cb_row[(x / 2) * kStep]) - 128;
    const int32_t cr = int32_t(cr_row[(x / 2) * kStep]) - 128;
    const int32_t red = 459 * cr, green = -55 * cb - 136 * cr, blue = 541 * cb;
    for (uint64_t k = x; k < std::min(x + 2, w); ++k) {
      // Luma loses its offset of 16 and, like the chroma terms, is scaled by 256 before channel
      // divides it back: luma 235 with neutral chroma gives 65262, which becomes 255.
      const int32_t l = (int32_t(lrow[k]) - 16) * 298;
      o[0] = channel(l + red);
      o[1] = channel(l + green);
      o[2] = channel(l + blue);
      o[3] = 255;
      o += 4;
    }
  }
}

}  // namespace

void convert_rows(const Planes& p, uint32_t first_row, std::span<uint8_t> band) {
  const uint64_t w = p.width;
  if (w == 0) return;
  // Bounds are not checked here, because the planes must already be whole. The band's length sets
  // the row count, and rows 6 and 7 both read chroma row 3.
  const uint64_t rows = band.size() / (w * 4);
  const bool split = !p.cr.empty();
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t g = first_row + r;
    const uint8_t* lrow = p.luma.data() + g * p.luma_stride;
    const uint8_t* crow = p.chroma.data() + (g / 2) * p.chroma_stride;
    uint8_t* o = band.data() + r * w * 4;
    if (split) convert_row<1>(lrow, crow, p.cr.data() + (g / 2) * p.cr_stride, w, o);
    else convert_row<2>(lrow, crow, crow + 1, w, o);
  }
}

uint32_t rgba_bands(uint32_t height, uint32_t processors) {
  if (height == 0) return 1;
  // One worker for each started 64 rows, at most 8, and at most the processor count (0 counts as
  // 1). A height of 1080 on 16 processors gives min(16, 17, 8) = 8 bands of 135 rows. Recounting
  // the bands from the rows per band leaves no band empty.
  const uint32_t workers = std::max<uint32_t>(1, std::min({std::max<uint32_t>(processors, 1), (height + 63) / 64, 8u}));
  const uint32_t per_band = (height + workers - 1) / workers;
  return (height + per_band - 1) / per_band;
}

namespace {

void convert_banded(const Planes& p, std::span<uint8_t> out) {
  if (p.width == 0 || p.height == 0) return;
  const uint32_t bands = rgba_bands(p.height, std::thread::hardware_concurrency());
  const uint32_t per_band = (p.height + bands - 1) / bands;
  const uint64_t band_bytes = uint64_t(per_band) * p.width * 4;
  if (bands <= 1) {
    convert_rows(p, 0, out);
    return;
  }
  std::vector<std::thread> workers;
  for (uint32_t k = 0; k < bands; ++k) {
    const uint64_t begin = uint64_t(k) * band_bytes;
    // The last band takes only the bytes that are left; every band starts before the end, because
    // (bands - 1) × per_band is less than the height.
    auto band = out.subspan(begin, std::min<uint64_t>(band_bytes, out.size() - begin));
    try {
      workers.emplace_back([&p, band, first = k * per_band] { convert_rows(p, first, band); });
    } catch (const std::system_error&) {
      // No thread to be had: this band is converted here.
      convert_rows(p, k * per_band, band);
    }
  }
  // Each thread borrows p and out, so all threads are joined before returning.
  for (auto& t : workers) t.join();
}

}  // namespace

std::vector<uint8_t> rgba_from_nv12(uint32_t width, uint32_t height, std::span<const uint8_t> luma,
                                    std::span<const uint8_t> chroma) {
  const Planes p{luma, width, chroma, ((uint64_t(width) + 1) / 2) * 2, width, height};
  // Checked before allocating: the size may come from outside.
  if (!p.whole()) return {};
  std::vector<uint8_t> out(uint64_t(width) * height * 4);
  convert_banded(p, out);
  return out;
}

std::vector<uint8_t> copy_rows(const uint8_t* plane, uint64_t stride, uint64_t row_bytes, uint64_t count) {
  std::vector<uint8_t> out(row_bytes * count);
  for (uint64_t i = 0; i < count; ++i) std::memcpy(out.data() + i * row_bytes, plane + i * stride, row_bytes);
  return out;
}

marrowvane_core::Result<std::vector<uint8_t>> Picture::rgba() const {
  if (is_rgba()) {
    // An RGBA picture is returned as a copy of its bytes, but only when their count matches width
    // × height × 4.
    if (colour.size() != uint64_t(width) * height * 4)
      return tl::unexpected(marrowvane_core::Error("the picture's pixels do not match its size"));
    return colour;
  }
  const Planes p = planes();
  if (!p.whole()) return tl::unexpected(marrowvane_core::Error("the picture's planes are shorter than its size"));
  std::vector<uint8_t> out(uint64_t(width) * height * 4);
  convert_banded(p, out);
  return out;
}

}  // namespace marrowvane_platform::picture
