// What a tunnel's opening side gives: a two-way byte pipe through a peer, or why there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/protocol/tunnel.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

using marrowvane_transport::Bytes;
using protocol::TunnelFailure;

// A two-way byte stream that the proxy relays.
class Pipe {
 public:
  virtual ~Pipe() = default;
  // Up to max bytes; nothing at the end.
  virtual asio::awaitable<Result<std::optional<Bytes>>> read(size_t max) = 0;
  virtual asio::awaitable<Status> write(std::span<const uint8_t> bytes) = 0;
  virtual asio::awaitable<Status> flush() = 0;
  virtual Status shutdown() = 0;
};

// Why an opener gave no pipe.
struct Refusal {
  struct NotConnected {};
  struct Refused {
    std::string reason;
    TunnelFailure failure = TunnelFailure::Other;
  };
  struct Unreachable {
    std::string text;
  };
  std::variant<NotConnected, Refused, Unreachable> why;
  std::string describe() const;
};

using Opened = std::variant<std::unique_ptr<Pipe>, Refusal>;

// Opens a pipe to a host and port.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual asio::awaitable<Opened> open(std::string host, uint16_t port) = 0;
};

}  // namespace marrowvane_net
