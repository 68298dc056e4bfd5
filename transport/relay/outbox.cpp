#include "transport/relay/outbox.h"

#include "transport/relay/stream.h"

namespace marrowvane_transport::relay {

bool Outbox::push(std::vector<uint8_t> frame) {
  {
    std::lock_guard g(mutex_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return true;
}

bool Outbox::take(std::deque<std::vector<uint8_t>>& out) {
  std::unique_lock g(mutex_);
  ready_.wait(g, [&] { return closed_ || !frames_.empty(); });
  if (closed_) return false;
  out.swap(frames_);
  return true;
}

void Outbox::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    frames_.clear();
  }
  ready_.notify_all();
}

void write_outbox(Outbox& outbox, ByteStream& stream) {
  std::deque<std::vector<uint8_t>> frames;
  std::vector<uint8_t> batch;
  while (outbox.take(frames)) {
    // Many small packets go out in one TLS record or send call.
    while (!frames.empty()) {
      batch.clear();
      while (!frames.empty() && batch.size() < 64 * 1024) {
        batch.insert(batch.end(), frames.front().begin(), frames.front().end());
        frames.pop_front();
      }
      if (!stream.write_all(batch)) {
        stream.shut();
        return;
      }
    }
  }
}

}  // namespace marrowvane_transport::relay
