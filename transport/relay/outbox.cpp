/*
 * Implements the Outbox's bounded queue and the writer loop that drains it. Senders call send or
 * push under the mutex. `writing_` marks who holds the stream: either a direct sender, or the
 * writer between take and release. Because take waits until it is clear, only one write runs at a
 * time.
 */
#include "transport/relay/outbox.h"

#include "transport/relay/stream.h"

namespace marrowvane_transport::relay {

namespace {
// A sender writes directly only this much: a socket that polls writable takes a write this
// small at once, where a larger one could wait for the peer's acknowledgements.
constexpr size_t kDirectBytes = 16 * 1024;
}  // namespace

bool Outbox::push_locked(std::vector<uint8_t>& frames, size_t count) {
  // Every attempt, even a dropped one, counts as traffic and pushes back the next direct write.
  last_frame_ = std::chrono::steady_clock::now();
  if (closed_ || queued_ + count > capacity_ || bytes_ + frames.size() > most_bytes_) return false;
  bytes_ += frames.size();
  queued_ += count;
  frames_.push_back(std::move(frames));
  return true;
}

bool Outbox::push(std::vector<uint8_t> frames, size_t count) {
  {
    std::lock_guard g(mutex_);
    if (!push_locked(frames, count)) return false;
  }
  ready_.notify_one();
  return true;
}

bool Outbox::send(std::vector<uint8_t> frame, ByteStream& stream, size_t count) {
  bool direct = false;
  {
    std::lock_guard g(mutex_);
    if (closed_) return false;
    auto now = std::chrono::steady_clock::now();
    direct = !writing_ && frames_.empty() && now - last_frame_ >= quiet_ && frame.size() <= kDirectBytes &&
             stream.writable_now();
    if (direct) {
      last_frame_ = now;
      writing_ = true;
    } else if (!push_locked(frame, count)) {
      return false;
    }
  }
  if (!direct) {
    ready_.notify_one();
    return true;
  }
  auto written = stream.write_all(frame);
  // A direct write took no bytes (taken_ is 0), so release only clears writing_ and wakes the
  // writer if frames were queued meanwhile.
  release();
  if (!written) {
    stream.shut();
    return false;
  }
  return true;
}

bool Outbox::take(std::deque<std::vector<uint8_t>>& out) {
  std::unique_lock g(mutex_);
  ready_.wait(g, [&] { return closed_ || (!frames_.empty() && !writing_); });
  if (closed_) return false;
  out.swap(frames_);
  queued_ = 0;
  // All bytes now held are the writer's; release subtracts exactly these, so bytes pushed during
  // the write stay counted.
  taken_ = bytes_;
  writing_ = true;
  return true;
}

void Outbox::release() {
  {
    std::lock_guard g(mutex_);
    writing_ = false;
    bytes_ -= taken_;
    taken_ = 0;
    if (frames_.empty()) return;
  }
  ready_.notify_one();
}

void Outbox::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    frames_.clear();
    queued_ = 0;
    // Bytes an in-flight write took stay counted until its release zeroes them.
    bytes_ = taken_;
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
      // Whole entries are added until the batch reaches 64 KiB, so a batch can overshoot: 40 KiB
      // entries go two to a batch, 80 KiB.
      while (!frames.empty() && batch.size() < 64 * 1024) {
        batch.insert(batch.end(), frames.front().begin(), frames.front().end());
        frames.pop_front();
      }
      if (!stream.write_all(batch)) {
        outbox.release();
        stream.shut();
        return;
      }
    }
    outbox.release();
  }
}

}  // namespace marrowvane_transport::relay
