#include "platform/video/still_resend.h"

#include <algorithm>
#include <chrono>

namespace marrowvane_platform::video {

namespace {

constexpr auto kAfter = std::chrono::seconds(1);
constexpr auto kAtMostEvery = std::chrono::seconds(5);
constexpr uint64_t kMostBitrate = 40'000'000;

}  // namespace

void StillResend::picture(Instant at) {
  last_picture_ = at;
  resent_ = false;
}

std::optional<uint32_t> StillResend::due(Instant now, uint32_t current, uint32_t base) {
  if (resent_ || !last_picture_ || now - *last_picture_ < kAfter || current < base) return std::nullopt;
  if (last_resend_ && now - *last_resend_ < kAtMostEvery) return std::nullopt;
  resent_ = true;
  last_resend_ = now;
  return uint32_t(std::min<uint64_t>(uint64_t{current} * 4, kMostBitrate));
}

}  // namespace marrowvane_platform::video
