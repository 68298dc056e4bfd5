#include "net/read_ahead.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace marrowvane_net {

using marrowvane_transport::Bytes;

ReadAhead::ReadAhead(std::unique_ptr<marrowvane_transport::RecvStream> inner, size_t ahead)
    : inner_(std::move(inner)), ahead_(ahead) {}

asio::awaitable<Result<std::optional<Bytes>>> ReadAhead::read_chunk(size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  if (at_ == held_.size()) {
    held_.clear();
    at_ = 0;
    const size_t room = std::numeric_limits<size_t>::max() - max_bytes;
    auto read = inner_->read_chunk(max_bytes + std::min(ahead_, room));
    auto got = co_await std::move(read);
    if (!got || !*got || (*got)->size() <= max_bytes) co_return got;
    held_ = std::move(**got);
  }
  co_return std::optional<Bytes>(take(max_bytes));
}

Bytes ReadAhead::take(size_t n) {
  n = std::min(n, held());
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
