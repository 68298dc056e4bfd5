// Two extra transports joined back to back in one process, for tests and benchmarks of the
// endpoint's extra-transport hook.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/quic.h"

namespace marrowvane_transport::testing {

// Two extra transports joined back to back, as a cable would join two computers; with a delay,
// a slow cable whose packets each arrive that much later, in order. Both ends are held by
// shared_ptr: each endpoint drops its own when its thread ends, while the other may still be
// sending its closes across.
class PipeTransport final : public ExtraTransport, public std::enable_shared_from_this<PipeTransport> {
 public:
  explicit PipeTransport(std::string name, std::chrono::milliseconds delay = {}) : name_(std::move(name)), delay_(delay) {}
  ~PipeTransport() override { stop(); }
  static void join(PipeTransport& a, PipeTransport& b) {
    a.peer_ = b.weak_from_this();
    b.peer_ = a.weak_from_this();
  }
  Status start(Deliver deliver) override {
    std::lock_guard lk(mu_);
    deliver_ = std::move(deliver);
    if (delay_.count() > 0) worker_ = std::thread([this] { deliver_late(); });
    return {};
  }
  void send(std::string_view, std::span<const uint8_t> packets, std::optional<size_t> segment) override {
    const size_t step = segment ? std::max<size_t>(*segment, 1) : std::max<size_t>(packets.size(), 1);
    for (size_t off = 0; off < packets.size(); off += step) {
      auto packet = packets.subspan(off, std::min(step, packets.size() - off));
      {
        std::lock_guard lk(mu_);
        if (record_) sent_.emplace_back(packet.begin(), packet.end());
      }
      if (auto peer = peer_.lock()) peer->receive(name_, packet);
    }
  }
  void stop() override {
    {
      std::lock_guard lk(mu_);
      deliver_ = nullptr;
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  void receive(const std::string& from, std::span<const uint8_t> packet) {
    std::lock_guard lk(mu_);
    if (!deliver_) return;
    if (delay_.count() == 0) return deliver_(from, packet);
    late_.push_back({std::chrono::steady_clock::now() + delay_, from, Bytes(packet.begin(), packet.end())});
    cv_.notify_all();
  }
  std::vector<Bytes> recorded() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  bool record_ = true;

 private:
  struct Late {
    std::chrono::steady_clock::time_point due;
    std::string from;
    Bytes packet;
  };
  void deliver_late() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (late_.empty()) {
        cv_.wait(lk);
      } else if (std::chrono::steady_clock::now() < late_.front().due) {
        cv_.wait_until(lk, late_.front().due);
      } else {
        auto l = std::move(late_.front());
        late_.pop_front();
        if (deliver_) deliver_(l.from, l.packet);
      }
    }
  }

  std::string name_;
  std::chrono::milliseconds delay_;
  std::weak_ptr<PipeTransport> peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  Deliver deliver_;
  std::vector<Bytes> sent_;
  std::deque<Late> late_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace marrowvane_transport::testing
