/*
 * Implements the shared counters and the pipe wrapper that feeds them. Counted passes each call on
 * to its inner pipe and adds bytes only for reads that returned data and writes that succeeded.
 * snapshot copies everything for display.
 */
#include "core/proxy/stats.h"

#include "core/log.h"

namespace marrowvane_core::proxy {


Snapshot Stats::snapshot() const {
  Snapshot s;
  s.open = open.load(std::memory_order_relaxed);
  s.opened = opened.load(std::memory_order_relaxed);
  s.sent = sent.load(std::memory_order_relaxed);
  s.received = received.load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  s.last_error = last_error_;
  return s;
}

void Stats::note_error(std::string message) {
  // The message is logged before the lock is taken, so logging never runs under the mutex.
  log::debug(kLogTarget, "proxy: {}", message);
  std::lock_guard lock(mutex_);
  last_error_ = std::move(message);
}

asio::awaitable<Result<std::optional<PipeBytes>>> Counted::read(size_t max) {
  auto read = inner_->read(max);
  auto got = co_await std::move(read);
  // An end of stream (an empty optional) or a failure adds nothing.
  if (got && *got) stats_->received.fetch_add((*got)->size(), std::memory_order_relaxed);
  co_return got;
}

asio::awaitable<Status> Counted::write(std::span<const uint8_t> bytes) {
  auto write = inner_->write(bytes);
  auto written = co_await std::move(write);
  if (written) stats_->sent.fetch_add(bytes.size(), std::memory_order_relaxed);
  co_return written;
}

asio::awaitable<Status> Counted::write_owned(PipeBytes bytes) {
  // The size is taken before the bytes are moved into the inner pipe.
  size_t size = bytes.size();
  auto write = inner_->write_owned(std::move(bytes));
  auto written = co_await std::move(write);
  if (written) stats_->sent.fetch_add(size, std::memory_order_relaxed);
  co_return written;
}

std::optional<Result<std::optional<PipeBytes>>> Counted::read_ready(size_t max) {
  auto got = inner_->read_ready(max);
  // The result has three layers: nothing ready, a failure, and an end of stream. Only real bytes
  // are counted.
  if (got && *got && **got) stats_->received.fetch_add((**got)->size(), std::memory_order_relaxed);
  return got;
}

asio::awaitable<Status> Counted::flush() {
  auto flush = inner_->flush();
  co_return co_await std::move(flush);
}

}  // namespace marrowvane_core::proxy
