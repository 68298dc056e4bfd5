// When a screen that stands still goes out once more as a sharper key frame: a second after its
// last new picture, at four times the bit rate (at most 40 Mbit/s), never twice within 5 s, and
// never while the bit rate is below the one the encoder opened with (lowered for a slow or
// relayed path, where a burst four times larger would only queue).
//
// Pure bookkeeping: the capture hands it the instants, from the process clock, so that a test
// moves time instead of waiting. Owned by one capture thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.h"

namespace marrowvane_platform::video {

class StillResend {
 public:
  using Instant = marrowvane_core::clock::Instant;

  // A new picture of the screen was taken and sent.
  void picture(Instant at);
  // The bit rate to send the last picture again at, now, or none; when some, the re-send
  // counts as made. `current` is the encoder's bit rate now, `base` the one it opened with.
  std::optional<uint32_t> due(Instant now, uint32_t current, uint32_t base);

 private:
  std::optional<Instant> last_picture_, last_resend_;
  // The last picture went out sharper already (or there is none yet).
  bool resent_ = true;
};

}  // namespace marrowvane_platform::video
