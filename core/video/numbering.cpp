/*
 * Hands out frame numbers from a process-wide registry of high-water marks per (peer, screen), and
 * decides per offered frame whether a send queue keeps it, swaps it for a droppable one or
 * discards it.
 */
#include "core/video/numbering.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace marrowvane_core::video {

namespace {

// Process-wide high-water marks by (peer, screen); entries live as long as the process.
struct Registry {
  std::mutex lock;
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<std::atomic<uint64_t>>> marks;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The loop only ever raises the mark. A failed exchange reloads `seen`, and the loop ends once
// another thread has set a value at or above `v`.
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t seen = a.load();
  while (seen < v && !a.compare_exchange_weak(seen, v)) {
  }
}

}  // namespace

Numbering::Numbering(const std::string& peer, uint32_t monitor) {
  auto& r = registry();
  {
    std::lock_guard guard(r.lock);
    auto& mark = r.marks[{peer, monitor}];
    if (!mark) mark = std::make_shared<std::atomic<uint64_t>>(0);
    shared_ = mark;
  }
  // Example: the first stream of a pair moves the mark 0 → 16 and starts at 16. If that stream
  // sends up to 99, the mark is 100, so the next stream moves it to 116 and starts at 116.
  next_ = shared_->fetch_add(16) + 16;
}

uint64_t Numbering::next() {
  const uint64_t n = next_.fetch_add(1);
  raise_to(*shared_, n + 1);
  return n;
}

bool SendQueue::push(Pending frame) {
  // A key frame makes everything queued before it useless, so the queue restarts from it.
  if (frame.key) {
    dropped += frames.size();
    frames.clear();
    waiting_for_key = false;
    key_asked = false;
    frames.push_back(std::move(frame));
    return true;
  }
  if (waiting_for_key) {
    ++dropped;
    return false;
  }
  if (frames.size() < limit) {
    frames.push_back(std::move(frame));
    return true;
  }
  // The first droppable frame in the queue is swapped out, and the new frame goes at the back.
  auto skippable = std::find_if(frames.begin(), frames.end(), [](const Pending& p) { return p.droppable; });
  if (skippable != frames.end()) {
    frames.erase(skippable);
    ++dropped;
    frames.push_back(std::move(frame));
    return true;
  }
  if (frame.droppable) {
    ++dropped;
    return false;
  }
  // Nothing can be skipped without breaking what follows: start again from a key frame.
  dropped += frames.size() + 1;
  frames.clear();
  waiting_for_key = true;
  key_asked = false;
  return false;
}

}  // namespace marrowvane_core::video
