// A receiving half that takes its stream in large pieces and hands them out in the small ones
// frame reading asks for. Each read of a transport stream is a round trip to the endpoint's
// thread; a reader of many small frames (length, head, body) would otherwise pay one for each
// part of each frame, and on a busy machine those round trips, not the link, set the pace.
//
// At most `ahead` bytes are taken from the stream beyond what a read asked for; they wait here
// for the next read. Threads and cancellation are the wrapped stream's: a read cancelled while
// waiting on it leaves nothing behind, since the stream gives back what it was handing over.
#pragma once

#include <cstddef>
#include <memory>

#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

class ReadAhead final : public marrowvane_transport::RecvStream {
 public:
  ReadAhead(std::unique_ptr<marrowvane_transport::RecvStream> inner, size_t ahead);

  int64_t id() const override { return inner_->id(); }
  asio::awaitable<Result<std::optional<marrowvane_transport::Bytes>>> read_chunk(size_t max_bytes) override;
  // Held bytes first; past them, a read of the stream that waits for `min_bytes`.
  asio::awaitable<Result<std::optional<marrowvane_transport::Bytes>>> read_at_least(size_t min_bytes,
                                                                                   size_t max_bytes) override;
  // Held bytes, or what the stream has already taken in.
  std::optional<Result<std::optional<marrowvane_transport::Bytes>>> read_ready(size_t max_bytes) override;
  asio::awaitable<Result<std::optional<marrowvane_transport::Bytes>>> read_arrived(size_t max_bytes) override;
  // Stops the stream; bytes already taken in are dropped with it.
  Status stop(uint64_t code) override;

  // Bytes already taken in, which the next reads hand out without waiting.
  size_t held() const { return held_.size() - at_; }
  // The next n of them (at most held()), without waiting.
  marrowvane_transport::Bytes take(size_t n);

 private:
  // The room for read-ahead beyond a read of max_bytes.
  size_t beyond(size_t max_bytes) const;
  // A read of the inner stream: at most max_bytes go to the caller, the rest is held.
  Result<std::optional<marrowvane_transport::Bytes>> keep_rest(Result<std::optional<marrowvane_transport::Bytes>> got,
                                                               size_t max_bytes);

  std::unique_ptr<marrowvane_transport::RecvStream> inner_;
  size_t ahead_;
  marrowvane_transport::Bytes held_;
  size_t at_ = 0;
};

}  // namespace marrowvane_net
