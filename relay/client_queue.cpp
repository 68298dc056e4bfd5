/*
 * Holds the frames bound for one client as a deque of chunks and keeps the shared budget's figures
 * in step: push appends to the last chunk, take hands whole chunks to one write, written gives
 * their room back, and shed drops a chunk when the budget needs room. A chunk's bytes count in
 * waiting_ from push until take, and in bytes_ from push until written.
 */
#include "relay/client_queue.h"

#include <algorithm>

namespace marrowvane_relay {

bool QueueBudget::make_room(size_t bytes, const ClientQueue& asking) {
  // used also counts bytes taken for writes that have not finished, which shedding cannot free, so
  // this can refuse even while other queues still hold frames.
  while (used() + bytes > most_) {
    if (waiting_.empty()) return false;
    auto* largest = waiting_.rbegin()->second;
    // Only a queue with strictly more bytes waiting than the asker gives up frames; on a tie the
    // asker is refused.
    if (largest == &asking || largest->waiting_ <= asking.waiting_) return false;
    largest->shed();
  }
  return true;
}

// Leaves the budget's set before this queue's address goes away, and gives back every byte still
// counted, whether waiting or taken.
ClientQueue::~ClientQueue() {
  set_waiting(0);
  free_used(bytes_);
}

Pushed ClientQueue::push(std::span<const uint8_t> frames, size_t count) {
  if (frames_ + count > most_frames_ || bytes_ + frames.size() > most_bytes_) return Pushed::Full;
  if (budget_ && !budget_->make_room(frames.size(), *this)) return Pushed::OverBudget;
  // Example: a last chunk of 16000 bytes and a 500-byte push makes 16500, past 16384, so a new
  // chunk starts; a frame larger than kChunkBytes gets a chunk of exactly its size.
  if (chunks_.empty() || chunks_.back().bytes.size() + frames.size() > kChunkBytes) {
    chunks_.emplace_back();
    chunks_.back().bytes.reserve(std::max(kChunkBytes, frames.size()));
  }
  auto& chunk = chunks_.back();
  chunk.bytes.insert(chunk.bytes.end(), frames.begin(), frames.end());
  chunk.frames += count;
  frames_ += count;
  bytes_ += frames.size();
  set_waiting(waiting_ + frames.size());
  add_used(frames.size());
  return Pushed::Queued;
}

void ClientQueue::take(std::vector<uint8_t>& out, size_t most) {
  out.clear();
  // The first chunk is always taken whole, even when it is larger than most; later chunks only
  // join while the total stays within most.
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
  // bytes_ stays as it is, because taken bytes count until written.
  set_waiting(waiting_ - std::min(out.size(), waiting_));
}

void ClientQueue::written(size_t bytes) {
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  free_used(bytes);
}

// make_room calls this only on queues in the budget's set, which have bytes waiting, so chunks_
// has a front.
void ClientQueue::shed() {
  auto& chunk = chunks_.front();
  size_t size = chunk.bytes.size();
  frames_ -= chunk.frames;
  bytes_ -= size;
  if (budget_) budget_->shed_frames_.fetch_add(chunk.frames, std::memory_order_relaxed);
  chunks_.pop_front();
  set_waiting(waiting_ - size);
  free_used(size);
}

// The budget's set is keyed by size, so the old entry must come out before waiting_ changes; a
// queue with nothing waiting stays out of the set.
void ClientQueue::set_waiting(size_t bytes) {
  if (budget_ && waiting_) budget_->waiting_.erase({waiting_, this});
  waiting_ = bytes;
  if (budget_ && waiting_) budget_->waiting_.insert({waiting_, this});
}

void ClientQueue::add_used(size_t bytes) {
  if (budget_) budget_->used_.fetch_add(bytes, std::memory_order_relaxed);
}

void ClientQueue::free_used(size_t bytes) {
  if (budget_) budget_->used_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace marrowvane_relay
