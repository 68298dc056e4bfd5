// The answering side of a link test: one run (echo, download or upload) per stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/clock.h"
#include "core/probe.h"
#include "transport/transport.h"

namespace marrowvane_core::probe {

// The byte counter of one run that receives.
class Counter {
 public:
  Counter(clock::Duration duration, uint64_t limit) : duration_(duration), limit_(limit), last_(clock::now()) {}
  enum class Step { GoOn, Sampled, Done };
  // One counting step over the receive half.
  asio::awaitable<Result<Step>> read_from(marrowvane_transport::RecvStream& recv);
  // The samples, with a last one unless it equals the newest.
  std::vector<UploadCount::Sample> finish();
  const std::vector<UploadCount::Sample>& samples() const { return count_.samples(); }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t ms_since_start(clock::Instant now) const;
  clock::Duration duration_;
  uint64_t limit_;
  clock::Instant last_;
  std::optional<clock::Instant> start_;
  uint64_t bytes_ = 0;
  UploadCount count_;
};

// One text frame, as both ends of a link test send their reports.
asio::awaitable<Status> write_text(marrowvane_transport::SendStream& send, std::string text);

asio::awaitable<Status> serve_link_test(marrowvane_transport::SendStream& send, marrowvane_transport::RecvStream& recv,
                                        bool direct);

}  // namespace marrowvane_core::probe
