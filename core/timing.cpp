/*
 * Builds the timing summary line: each known stage rounded to whole milliseconds, then the total,
 * frame rate and bit rate, joined by middle dots.
 */
#include "core/timing.h"

#include <fmt/core.h>

#include <cmath>
#include <vector>

namespace marrowvane_core::timing {

namespace {
// Whole numbers, a tie going to the even neighbour.
std::string whole(float v) { return fmt::format("{:.0f}", std::nearbyint(double(v))); }
}  // namespace

std::string line(std::span<const Stage> stages, std::optional<float> fps, std::optional<uint32_t> bitrate_kbps) {
  std::vector<std::string> pieces;
  float total = 0;
  int known = 0;
  for (const auto& s : stages) {
    if (!s.ms) continue;
    pieces.push_back(fmt::format("{} {} ms", s.name, whole(*s.ms)));
    // The total sums unrounded times, so it can differ from the shown stages: 1.4 and 1.4 show as
    // 1 and 1 with total 3.
    total += *s.ms;
    ++known;
  }
  if (known >= 2) pieces.push_back(fmt::format("total {} ms", whole(total)));
  if (fps) pieces.push_back(fmt::format("{} fps", whole(*fps)));
  // Kilobits over 1000 with one decimal: 4500 shows as 4.5 Mbit/s.
  if (bitrate_kbps) pieces.push_back(fmt::format("{:.1f} Mbit/s", double(float(*bitrate_kbps) / 1000.0f)));
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : " · ") + p;
  return out;
}

}  // namespace marrowvane_core::timing
