// The counters of one proxy, shared by its accept and connection tasks and its counted pipes.
// Counters are atomic and read without a lock; only the last error is behind a mutex, held for
// a copy or a replacement and never across a wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/proxy/opener.h"
#include "core/proxy/snapshot.h"

namespace marrowvane_core::proxy {

inline constexpr std::string_view kLogTarget = "marrowvane_core::proxy";

struct Stats {
  // Connections in their data phase.
  std::atomic<uint64_t> open{0};
  // Connections turned away, fixed-target connections about to open, and connections whose
  // first byte arrived.
  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};

  // The four counters one after the other (not one consistent cut), then the last error.
  Snapshot snapshot() const;
  // Logs the message at debug and keeps it as the last error.
  void note_error(std::string message);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

// A pipe that counts what passes through it into the shared stats.
class Counted final : public Pipe {
 public:
  Counted(std::unique_ptr<Pipe> inner, std::shared_ptr<Stats> stats)
      : inner_(std::move(inner)), stats_(std::move(stats)) {}
  asio::awaitable<Result<std::optional<PipeBytes>>> read(size_t max) override;
  asio::awaitable<Status> write(std::span<const uint8_t> bytes) override;
  asio::awaitable<Status> write_owned(PipeBytes bytes) override;
  std::optional<Result<std::optional<PipeBytes>>> read_ready(size_t max) override;
  asio::awaitable<Status> flush() override;
  Status shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<Pipe> inner_;
  std::shared_ptr<Stats> stats_;
};

}  // namespace marrowvane_core::proxy
