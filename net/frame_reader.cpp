#include "net/frame_reader.h"

#include <algorithm>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/task.h"
#include "net/framing.h"

namespace marrowvane_net {

asio::awaitable<Result<Bytes>> FrameReader::next(size_t limit, std::optional<clock::Duration> first_wait) {
  std::optional<clock::Instant> first_by;
  if (first_wait) first_by = clock::now() + *first_wait;
  size_t taken_at_once = 0;
  for (;;) {
    auto frame = buffer_.next(limit);
    if (!frame) co_return fail(std::move(frame.error()));
    if (*frame) co_return std::move(**frame);
    // A large frame whose bytes are all there already is still taken in slices, letting the
    // thread's other tasks run between them. What was taken stays in the buffer meanwhile.
    if (taken_at_once >= kSliceSize) {
      taken_at_once = 0;
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }

    // Bytes already there are taken at once; only a real wait is timed, and only a frame that
    // has begun (or a caller's bound on the first byte) arms a deadline.
    bool begun = buffer_.size() > 0;
    Result<std::optional<Bytes>> got;
    if (auto ready = recv_.read_ready(read_size_)) {
      got = std::move(*ready);
      if (got && *got) taken_at_once += (*got)->size();
    } else if (begun) {
      auto read = async::timeout(CHUNK_WAIT, recv_.read_chunk(read_size_));
      auto chunk = co_await std::move(read);
      // A wait given up by our caller is no stall: it says so, as every cancelled wait does.
      if (!chunk) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return fail(async::interrupted_error());
        co_return failf("a frame stopped arriving {} bytes short", buffer_.missing());
      }
      got = std::move(*chunk);
    } else if (first_by) {
      auto read = async::timeout_at(*first_by, recv_.read_chunk(read_size_));
      auto chunk = co_await std::move(read);
      if (!chunk) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return fail(async::interrupted_error());
        co_return fail("no frame came in time", ErrorKind::TimedOut);
      }
      got = std::move(*chunk);
    } else {
      auto read = recv_.read_chunk(read_size_);
      got = co_await std::move(read);
    }
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) {
      finished_ = buffer_.size() == 0;
      if (buffer_.size() < 4) co_return fail(marrowvane_transport::finished_early(buffer_.size()));
      co_return failf("stream ended {} bytes short of a frame", buffer_.missing());
    }
    buffer_.append(std::move(**got));
  }
}

Bytes PrefixedRecv::take(size_t max) {
  max = std::max<size_t>(max, 1);
  if (already_.size() <= max) return std::exchange(already_, Bytes{});
  Bytes front(already_.begin(), already_.begin() + static_cast<ptrdiff_t>(max));
  already_.erase(already_.begin(), already_.begin() + static_cast<ptrdiff_t>(max));
  return front;
}

std::optional<Result<std::optional<Bytes>>> PrefixedRecv::read_ready(size_t max_bytes) {
  if (!already_.empty()) return Result<std::optional<Bytes>>(std::optional<Bytes>(take(max_bytes)));
  return inner_.read_ready(max_bytes);
}

asio::awaitable<Result<std::optional<Bytes>>> PrefixedRecv::read_chunk(size_t max_bytes) {
  if (!already_.empty()) co_return std::optional<Bytes>(take(max_bytes));
  auto read = inner_.read_chunk(max_bytes);
  co_return co_await std::move(read);
}

asio::awaitable<Result<std::optional<Bytes>>> PrefixedRecv::read_arrived(size_t max_bytes) {
  if (!already_.empty()) co_return std::optional<Bytes>(take(max_bytes));
  auto read = inner_.read_arrived(max_bytes);
  co_return co_await std::move(read);
}

}  // namespace marrowvane_net
