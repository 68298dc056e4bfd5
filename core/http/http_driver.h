// The HTTP client's own thread: every transfer of one client runs there, side by side, on one
// libcurl multi handle, so they share its connections, TLS sessions and names, and libcurl is
// only ever used from that thread.
//
// Any thread may start or abort a transfer. The thread starts with the first transfer and stops
// when the driver goes; transfers still running then end with "the HTTP client closed". A
// transfer's callbacks (its request's streaming ones, and `done`) run on the driver's thread,
// so they must be short and must not wait for another transfer of the same client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/http/http.h"

namespace marrowvane_core::http::detail {

class Transfer;

class HttpDriver {
 public:
  using Done = std::function<void(Result<HttpReply>)>;

  explicit HttpDriver(HttpOptions options);
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  // Queues the transfer; `done` gets its result, once, unless it is aborted first. Gives the
  // transfer's number, or 0 when it failed at once (`done` was called before the return).
  uint64_t start(std::unique_ptr<Transfer> transfer, Done done);
  // Drops a transfer that has not ended: its connection closes and `done` is never called. A
  // number that already ended is ignored.
  void abort(uint64_t number);
  // Whether the caller runs on the driver's thread (inside a transfer's callback).
  bool on_own_thread() const;

 private:
  // Everything the thread uses, kept alive by the thread too: should the last owner of the
  // client let go from inside a callback, the thread ends on its own instead of being joined.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace marrowvane_core::http::detail
