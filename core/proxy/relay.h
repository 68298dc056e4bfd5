// The connection task's two halves after admission, over the program's TCP stream: the
// negotiation carried out (replies written, the tunnel opened), and the data phases (raw bytes
// both ways, or one plain HTTP request with its body and its answer). Included only by the
// proxy's own sources and tests: it brings in Asio's TCP types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "core/async/task.h"
#include "core/proxy/opener.h"
#include "core/proxy/plain.h"

namespace marrowvane_core::proxy {

using async::Task;
using TcpSocket = std::shared_ptr<asio::ip::tcp::socket>;

struct Negotiated {
  enum class Kind { Tunnel, Plain, Ended };
  Kind kind = Kind::Ended;
  std::unique_ptr<Pipe> pipe;
  // Tunnel: sent into the tunnel first; Plain: the body bytes read with the head.
  std::vector<uint8_t> first;
  std::string head;
  BodyFraming framing;
  std::optional<std::string> message;
};

// Negotiates on the stream whose first byte was peeked (and is still unread). Nothing only when
// cancelled.
async::Task<std::optional<Negotiated>> serve_proxy_connection(uint8_t first_byte, TcpSocket stream,
                                                              std::shared_ptr<Opener> opener, uint16_t proxy_port);

// Raw bytes both ways through buffers of 65,536 bytes, half-closes passed on, until both
// directions ended or one failed.
async::Task<Status> copy_both_ways(TcpSocket stream, std::shared_ptr<Pipe> tunnel);

// One plain request's body into the tunnel while the answer comes back; ends with the answer,
// or when the body fails.
async::Task<void> forward_plain(TcpSocket stream, std::shared_ptr<Pipe> tunnel, std::vector<uint8_t> body_start,
                                BodyFraming framing);

}  // namespace marrowvane_core::proxy
