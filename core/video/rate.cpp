/*
 * Steps a capture's bit rate and frame rate from watcher reports. It tracks the minimum round trip
 * over two rotating windows, and all conversions and sums saturate instead of wrapping.
 */
#include "core/video/rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marrowvane_core::video {

namespace {

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
// The minimum round trip covers one window before this one and this one.
constexpr uint32_t kWindow = 20;

uint32_t u32_of(double x) {
  if (!(x > 0)) return 0;
  if (x >= double(kMax)) return kMax;
  return uint32_t(x);
}

uint32_t add_sat(uint32_t a, uint32_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

Rate Rate::start(uint32_t bitrate, uint32_t floor, uint32_t ceiling, uint8_t max_fps) {
  Rate r;
  r.bitrate = bitrate;
  r.floor = floor;
  r.ceiling = ceiling;
  r.max_fps = max_fps;
  r.fps = max_fps;
  return r;
}

void Rate::forget_round_trips() {
  min_before.reset();
  min_now.reset();
  window = 0;
}

std::optional<uint32_t> Rate::queueing_threshold() const {
  if (!min_now && !min_before) return std::nullopt;
  const uint32_t base = std::min(min_now.value_or(kMax), min_before.value_or(kMax));
  // Examples: base 40 gives max(60, 60) = 60, base 100 gives max(150, 120) = 150, and base 10
  // gives max(15, 30) = 30.
  return std::max(u32_of(double(base) * 1.5), add_sat(base, 20));
}

std::pair<bool, uint32_t> Rate::observe(const RateReport& report) {
  const uint32_t before = bitrate;
  // Every 20 reports, the current minimum becomes the previous one.
  if (++window > kWindow) {
    min_before = min_now;
    min_now.reset();
    window = 1;
  }
  bool queueing = false;
  if (report.rtt_ms) {
    const uint32_t v = *report.rtt_ms;
    min_now = min_now ? std::min(*min_now, v) : v;
    // `min_now` was just set, so the threshold always has a value here.
    queueing = v > *queueing_threshold();
  }

  bool step_down = queueing || report.dropped;
  if (report.throttled) {
    const bool newly = !throttled;
    throttled = true;
    // While a relay holds traffic back, nothing is raised.
    if (!step_down && !newly) {
      calm = 0;
      return {false, bitrate};
    }
    step_down = true;
  } else {
    throttled = false;
    if (!step_down) {
      ++calm;
      if (calm < 2) return {false, bitrate};
      if (fps < max_fps) {
        calm = 0;
        // Frame rate doubles up to `max_fps`, for example 3 → 6 → 12 → 15 with a maximum of 15.
        fps = uint8_t(std::min<unsigned>(std::min<unsigned>(unsigned(fps) * 2, 255), max_fps));
      } else if (bitrate < ceiling) {
        calm = 0;
        // One sixteenth of the ceiling, at least 1; a ceiling of 8,000,000 gives steps of 500,000.
        const uint32_t step = std::max<uint32_t>(1, u32_of(double(ceiling) * 0.0625));
        bitrate = std::min(add_sat(bitrate, step), ceiling);
      }
      return {bitrate != before, bitrate};
    }
  }

  calm = 0;
  // If the floor is set above the ceiling, the ceiling acts as the floor.
  const uint32_t low = std::min(floor, ceiling);
  if (bitrate <= low) {
    const uint8_t least = std::min<uint8_t>(max_fps, 5);
    // Frame rate halves only once the bit rate sits at the floor, and never goes below the smaller
    // of `max_fps` and 5.
    fps = std::max<uint8_t>(uint8_t(fps / 2), least);
  }
  // Example: 1,000,000 drops to 700,000, or to the floor if that is higher.
  bitrate = std::max(low, u32_of(double(bitrate) * 0.7));
  return {bitrate != before, bitrate};
}

bool KeyframeGate::due(clock::Instant now, std::optional<uint32_t> rtt_ms) const {
  if (!last) return true;
  // The wait is the round trip plus 200 ms: 80 ms gives 280 ms, and no known round trip gives 200
  // ms.
  const auto wait = std::chrono::milliseconds(uint64_t(rtt_ms.value_or(0)) + 200);
  return now >= *last + wait;
}

}  // namespace marrowvane_core::video
