/*
 * Each read first hands out bytes held from an earlier read, and only when none are held asks the
 * inner stream for up to max_bytes plus the ahead allowance; keep_rest gives the caller at most
 * max_bytes of what came back and holds the rest, with at_ marking how much of held_ has been
 * handed out. stop drops held bytes before stopping the inner stream.
 */
#include "net/read_ahead.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace marrowvane_net {

using marrowvane_transport::Bytes;

ReadAhead::ReadAhead(std::unique_ptr<marrowvane_transport::RecvStream> inner, size_t ahead)
    : inner_(std::move(inner)), ahead_(ahead) {}

asio::awaitable<Result<std::optional<Bytes>>> ReadAhead::read_chunk(size_t max_bytes) {
  auto read = read_at_least(1, max_bytes);
  co_return co_await std::move(read);
}

asio::awaitable<Result<std::optional<Bytes>>> ReadAhead::read_at_least(size_t min_bytes, size_t max_bytes) {
  // A zero limit is raised to one, so that a read with bytes held always hands out at least one.
  if (max_bytes == 0) max_bytes = 1;
  // Held bytes answer at once even when fewer than min_bytes are held.
  if (held() > 0) co_return std::optional<Bytes>(take(max_bytes));
  auto read = inner_->read_at_least(min_bytes, beyond(max_bytes));
  auto got = co_await std::move(read);
  co_return keep_rest(std::move(got), max_bytes);
}

std::optional<Result<std::optional<Bytes>>> ReadAhead::read_ready(size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  if (held() > 0) return Result<std::optional<Bytes>>(std::optional<Bytes>(take(max_bytes)));
  auto got = inner_->read_ready(beyond(max_bytes));
  if (!got) return std::nullopt;
  return keep_rest(std::move(*got), max_bytes);
}

asio::awaitable<Result<std::optional<Bytes>>> ReadAhead::read_arrived(size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  if (held() > 0) co_return std::optional<Bytes>(take(max_bytes));
  auto read = inner_->read_arrived(beyond(max_bytes));
  auto got = co_await std::move(read);
  co_return keep_rest(std::move(got), max_bytes);
}

size_t ReadAhead::beyond(size_t max_bytes) const {
  // room caps the allowance so the sum cannot overflow: for max_bytes of SIZE_MAX - 2 and an
  // allowance of 64, room is 2 and the request is SIZE_MAX.
  const size_t room = std::numeric_limits<size_t>::max() - max_bytes;
  return max_bytes + std::min(ahead_, room);
}

Result<std::optional<Bytes>> ReadAhead::keep_rest(Result<std::optional<Bytes>> got, size_t max_bytes) {
  // Errors, the end of the stream and reads that fit pass through untouched; held_ is replaced
  // only here, and callers reach this only with nothing held.
  if (!got || !*got || (*got)->size() <= max_bytes) return got;
  held_ = std::move(**got);
  at_ = 0;
  return std::optional<Bytes>(take(max_bytes));
}

Bytes ReadAhead::take(size_t n) {
  n = std::min(n, held());
  // Taking the whole buffer from its start moves it out without a copy.
  if (at_ == 0 && n == held_.size()) return std::exchange(held_, {});
  Bytes out(held_.begin() + static_cast<ptrdiff_t>(at_), held_.begin() + static_cast<ptrdiff_t>(at_ + n));
  at_ += n;
  if (at_ == held_.size()) {
    held_.clear();
    at_ = 0;
  }
  return out;
}

Status ReadAhead::stop(uint64_t code) {
  held_.clear();
  at_ = 0;
  return inner_->stop(code);
}

}  // namespace marrowvane_net
