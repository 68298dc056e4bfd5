#include "relay/client_queue.h"

#include <algorithm>

namespace marrowvane_relay {

bool ClientQueue::push(std::span<const uint8_t> frames, size_t count) {
  if (frames_ + count > most_frames_ || bytes_ + frames.size() > most_bytes_) return false;
  if (chunks_.empty() || chunks_.back().bytes.size() + frames.size() > kChunkBytes) {
    chunks_.emplace_back();
    chunks_.back().bytes.reserve(std::max(kChunkBytes, frames.size()));
  }
  auto& chunk = chunks_.back();
  chunk.bytes.insert(chunk.bytes.end(), frames.begin(), frames.end());
  chunk.frames += count;
  frames_ += count;
  bytes_ += frames.size();
  return true;
}

void ClientQueue::take(std::vector<uint8_t>& out, size_t most) {
  out.clear();
  while (!chunks_.empty() && (out.empty() || out.size() + chunks_.front().bytes.size() <= most)) {
    auto& chunk = chunks_.front();
    if (out.empty()) {
      out.swap(chunk.bytes);
    } else {
      out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    frames_ -= chunk.frames;
    chunks_.pop_front();
  }
}

void ClientQueue::written(size_t bytes) { bytes_ -= std::min(bytes, bytes_); }

}  // namespace marrowvane_relay
