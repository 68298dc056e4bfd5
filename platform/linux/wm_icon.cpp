#include "platform/linux/wm_icon.h"

#include <algorithm>

namespace marrowvane_platform::linux_::wm_icon {

namespace {

struct Image {
  uint32_t width = 0, height = 0;
  std::span<const uint32_t> pixels;
};

// Images beyond this side are refused: no real icon is that large, and a hostile window must
// not make us walk gigabytes.
constexpr uint32_t kMaxSide = 4096;

bool better(const Image& candidate, const Image& best) {
  if (best.width == 0) return true;
  bool cand_big = candidate.width >= kSide && candidate.height >= kSide;
  bool best_big = best.width >= kSide && best.height >= kSide;
  if (cand_big != best_big) return cand_big;
  uint64_t ca = uint64_t(candidate.width) * candidate.height, ba = uint64_t(best.width) * best.height;
  return cand_big ? ca < ba : ca > ba;
}

}  // namespace

std::optional<std::vector<uint8_t>> to_rgba64(std::span<const uint32_t> cardinals) {
  Image best;
  size_t at = 0;
  while (cardinals.size() - at >= 2) {
    uint32_t w = cardinals[at], h = cardinals[at + 1];
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) break;
    uint64_t n = uint64_t(w) * h;
    if (n > cardinals.size() - at - 2) break;  // a cut-off image ends the list
    Image img{w, h, cardinals.subspan(at + 2, n)};
    if (better(img, best)) best = img;
    at += 2 + n;
  }
  if (best.width == 0) return std::nullopt;

  // Each target pixel averages its box of source pixels, weighted by alpha so that the
  // colour of transparent pixels does not bleed in; smaller images repeat pixels.
  std::vector<uint8_t> out(kSide * kSide * 4);
  bool visible = false;
  for (uint32_t y = 0; y < kSide; ++y) {
    uint32_t y0 = y * best.height / kSide, y1 = std::max(y0 + 1, (y + 1) * best.height / kSide);
    for (uint32_t x = 0; x < kSide; ++x) {
      uint32_t x0 = x * best.width / kSide, x1 = std::max(x0 + 1, (x + 1) * best.width / kSide);
      uint64_t a = 0, r = 0, g = 0, b = 0, count = 0;
      for (uint32_t sy = y0; sy < y1; ++sy) {
        for (uint32_t sx = x0; sx < x1; ++sx) {
          uint32_t p = best.pixels[size_t(sy) * best.width + sx];
          uint64_t pa = p >> 24 & 0xff;
          a += pa;
          r += (p >> 16 & 0xff) * pa;
          g += (p >> 8 & 0xff) * pa;
          b += (p & 0xff) * pa;
          ++count;
        }
      }
      uint8_t* o = &out[(size_t(y) * kSide + x) * 4];
      if (a == 0) continue;  // fully transparent: all four bytes stay 0
      o[0] = static_cast<uint8_t>((r + a / 2) / a);
      o[1] = static_cast<uint8_t>((g + a / 2) / a);
      o[2] = static_cast<uint8_t>((b + a / 2) / a);
      o[3] = static_cast<uint8_t>((a + count / 2) / count);
      if (o[3] == 0) o[0] = o[1] = o[2] = 0;
      visible = visible || o[3] != 0;
    }
  }
  if (!visible) return std::nullopt;
  return out;
}

}  // namespace marrowvane_platform::linux_::wm_icon
