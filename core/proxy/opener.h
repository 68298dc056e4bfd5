// What the local proxy meets on either side: the tunnel it opens through a peer (a `Pipe` from
// an `Opener`, or the `Refusal` saying why there is none), and which local account runs the
// program that connected (`Caller`, from an `Identify` function the owner supplies).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/tunnel.h"

namespace marrowvane_core::proxy {

using PipeBytes = std::vector<uint8_t>;

// A two-way byte stream that the proxy relays. One reader and one writer may use it at once
// (the plain-request data phase reads the answer while it still writes the body).
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Up to max bytes; nothing at the end.
  virtual asio::awaitable<Result<std::optional<PipeBytes>>> read(size_t max) = 0;
  virtual asio::awaitable<Status> write(std::span<const uint8_t> bytes) = 0;
  // The same, for a buffer the pipe may keep as it is instead of copying it.
  virtual asio::awaitable<Status> write_owned(PipeBytes bytes) {
    auto write = this->write(bytes);
    co_return co_await std::move(write);
  }
  // What read would give at once, without waiting: bytes that already arrived (at most max),
  // the end, or a failure. Nothing when a read would have to wait or this cannot be told.
  virtual std::optional<Result<std::optional<PipeBytes>>> read_ready(size_t max) {
    (void)max;
    return std::nullopt;
  }
  virtual asio::awaitable<Status> flush() = 0;
  // Ends writing; reading goes on.
  virtual Status shutdown() = 0;
};

// Appends to `held` what `source` (a pipe or a stream: anything with read_ready) gives at once,
// until `gathered` reaches `limit` or a read would wait; true once the source ended. A failure
// of the source is given as it is.
template <class Source>
Result<bool> take_ready(Source& source, std::vector<PipeBytes>& held, size_t& gathered, size_t limit) {
  while (gathered < limit) {
    auto more = source.read_ready(limit - gathered);
    if (!more) return false;
    if (!*more) return tl::unexpected<Error>(std::move(more->error()));
    if (!**more) return true;
    gathered += (**more)->size();
    held.push_back(std::move(***more));
  }
  return false;
}

// Why an opener gave no pipe.
struct Refusal {
  struct NotConnected {};
  struct Refused {
    std::string reason;
    protocol::TunnelFailure failure = protocol::TunnelFailure::Other;
  };
  struct Unreachable {
    std::string text;
  };
  std::variant<NotConnected, Refused, Unreachable> why;
  std::string describe() const;
};

using Opened = std::variant<std::unique_ptr<Pipe>, Refusal>;

// Opens a pipe to a host and port. Shared by every connection of a proxy, usable from any thread.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual asio::awaitable<Opened> open(std::string host, uint16_t port) = 0;
};

// Which local account runs the program at the other end of a connection.
struct Caller {
  enum class Kind { ThisAccount, System, Other, NotFound };
  Kind kind = Kind::NotFound;
  // Other: the login name, or "account {}" with its number.
  std::string name;
  bool operator==(const Caller&) const = default;
};

// Given the program's end of a local connection, then the proxy's end. May block: the proxy
// calls it on the blocking pool. Shared, usable from any thread.
using Identify = std::function<Caller(const sockaddr* program_end, const sockaddr* proxy_end)>;

// The same question where it can be answered without blocking, which the proxy asks first on
// its own thread, sparing the blocking pool's round trip; nothing leaves it to `Identify`.
using IdentifyQuickly = std::function<std::optional<Caller>(const sockaddr* program_end, const sockaddr* proxy_end)>;

}  // namespace marrowvane_core::proxy
