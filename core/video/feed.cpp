#include "core/video/feed.h"

#include <limits>
#include <utility>

namespace marrowvane_core::video {

namespace {
// Frames held beyond a gap; one more means the gap is lost.
constexpr size_t kWaitingLimit = 6;
// A key frame this far behind `next` (or less) is an old one that came late.
constexpr uint64_t kStaleSpan = 120;
// Numbers below this belong to no stream's first frames.
constexpr uint64_t kFirstNumber = 16;
}  // namespace

void Feed::lose_step() {
  next.reset();
  if (!asked) wants_key = true;
}

bool Feed::accept(Frame frame) {
  if (frame.key) {
    const uint64_t s = frame.seq;
    next = s + 1;
    dropped += ready.size();
    ready.clear();
    const uint64_t cut = s > std::numeric_limits<uint64_t>::max() - 7 ? std::numeric_limits<uint64_t>::max() : s + 7;
    for (auto it = waiting.lower_bound(cut); it != waiting.end();) {
      ++dropped;
      it = waiting.erase(it);
    }
    ready.push_back(std::move(frame));
    wants_key = false;
    asked = false;
    return true;
  }
  if (next && frame.seq == *next) {
    next = frame.seq + 1;
    if (ready.size() < ready_limit) {
      ready.push_back(std::move(frame));
      return true;
    }
    // The decoder fell behind: start again from a key frame rather than grow.
    dropped += ready.size() + 1;
    ready.clear();
    lose_step();
    return false;
  }
  lose_step();
  ++dropped;
  return false;
}

void Feed::drain() {
  while (next && !waiting.empty()) {
    auto lowest = waiting.begin();
    if (lowest->first < *next) {
      ++dropped;
      waiting.erase(lowest);
      continue;
    }
    if (lowest->first != *next) return;
    Frame f = std::move(lowest->second);
    waiting.erase(lowest);
    if (!accept(std::move(f))) return;
  }
}

bool Feed::push(Frame frame) {
  // No stream gets this far; taking it would wrap `next` round to 0.
  if (frame.seq == std::numeric_limits<uint64_t>::max()) {
    ++dropped;
    return false;
  }
  if (frame.key) {
    if (frame.seq >= kFirstNumber && next && frame.seq < *next && *next - frame.seq <= kStaleSpan) {
      ++dropped;
      return false;
    }
    const bool took = accept(std::move(frame));
    drain();
    return took;
  }
  if (!next) {
    if (!asked) wants_key = true;
    const uint64_t seq = frame.seq;
    waiting.insert_or_assign(seq, std::move(frame));
    while (waiting.size() > kWaitingLimit) {
      waiting.erase(waiting.begin());
      ++dropped;
    }
    return false;
  }
  if (frame.seq < *next) {
    ++dropped;
    return false;
  }
  if (frame.seq == *next) {
    const bool took = accept(std::move(frame));
    drain();
    return took;
  }
  const uint64_t seq = frame.seq;
  waiting.insert_or_assign(seq, std::move(frame));
  if (waiting.size() <= kWaitingLimit) return true;
  dropped += waiting.size();
  waiting.clear();
  lose_step();
  return false;
}

void Feed::reset() {
  ready.clear();
  waiting.clear();
  next.reset();
  wants_key = false;
  asked = false;
}

void Feed::resync() {
  dropped += waiting.size() + ready.size();
  waiting.clear();
  ready.clear();
  next.reset();
  wants_key = true;
  asked = false;
}

}  // namespace marrowvane_core::video
