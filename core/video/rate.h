// Rate control of one running capture and the spacing of its forced key frames.
//
// `Rate` lowers quickly and raises slowly: a report with queueing (a round trip well above its
// recent minimum), drops or a relay that newly holds traffic back steps the bit rate down by
// 30 %; two calm reports in a row give back frame rate first, then bit rate in sixteenths of the
// ceiling. Frame rate is given up only when the bit rate is at its floor. It keeps no clock: its
// pace is its caller's. Owned by one task, no lock.
//
// `KeyframeGate` lets at most one forced key frame through per round trip plus 200 ms; it sits
// behind a mutex of its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/clock.h"

namespace marrowvane_core::video {

struct RateReport {
  // The largest known round trip among the watchers.
  std::optional<uint32_t> rtt_ms;
  // Frames were dropped or a key frame was asked for since the previous report.
  bool dropped = false;
  // A relay on the way holds traffic back.
  bool throttled = false;
};

struct Rate {
  std::optional<uint32_t> min_before;
  std::optional<uint32_t> min_now;
  uint32_t ceiling = 0;
  uint32_t floor = 0;
  uint32_t bitrate = 0;
  uint32_t calm = 0;
  uint32_t window = 0;
  bool throttled = false;
  uint8_t max_fps = 0;
  uint8_t fps = 0;

  // Starting values for a capture of that plan.
  static Rate start(uint32_t bitrate, uint32_t floor, uint32_t ceiling, uint8_t max_fps);
  // Whether the bit rate changed, and the bit rate. A change of `fps` is read by the caller.
  std::pair<bool, uint32_t> observe(const RateReport& report);
  // The watchers changed: their round trips start afresh.
  void forget_round_trips();
  // The round trip in milliseconds above which a report counts as queueing; none before any.
  std::optional<uint32_t> queueing_threshold() const;
};

struct KeyframeGate {
  std::optional<clock::Instant> last;
  // Key-frame requests the watchers sent.
  uint64_t requests = 0;
  // A request is held back.
  bool pending = false;

  bool due(clock::Instant now, std::optional<uint32_t> rtt_ms) const;
};

}  // namespace marrowvane_core::video
