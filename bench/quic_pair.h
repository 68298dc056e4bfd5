// Two QUIC endpoints on loopback, connected to each other on one io_context, for the benchmarks
// that measure what runs over a peer's connection.
#pragma once

#include <sodium.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "bench/run_io.h"
#include "core/protocol/handshake.h"
#include "transport/quic.h"

inline std::vector<uint8_t> seed() {
  std::vector<uint8_t> s(32);
  randombytes_buf(s.data(), s.size());
  return s;
}

// Dials `to` from `a` and takes the arrival at `b`, running `io` until both ends are connected.
inline std::pair<std::shared_ptr<marrowvane_transport::Connection>, std::shared_ptr<marrowvane_transport::Connection>>
connect_pair(asio::io_context& io, marrowvane_transport::Endpoint& a, marrowvane_transport::Endpoint& b,
             marrowvane_transport::PeerAddr to) {
  using namespace asio::experimental::awaitable_operators;
  using marrowvane_transport::Connection;
  std::shared_ptr<Connection> ca, cb;
  run(io, [&]() -> asio::awaitable<void> {
    auto accept = [&]() -> asio::awaitable<marrowvane_core::Result<std::shared_ptr<Connection>>> {
      auto incoming = co_await b.accept();
      auto op = (*incoming)->complete();
      co_return co_await std::move(op);
    };
    auto dial = a.connect(to, std::string(marrowvane_core::protocol::kAlpn));
    auto arrive = accept();
    auto [ra, rb] = co_await (std::move(dial) && std::move(arrive));
    ca = ra.value();
    cb = rb.value();
  }());
  return {ca, cb};
}

struct Connected {
  asio::io_context io;
  std::shared_ptr<marrowvane_transport::Endpoint> a, b;
  std::shared_ptr<marrowvane_transport::Connection> ca, cb;

  // Makes the dialling (true) or the accepting end's endpoint from its settings.
  using Binder = std::function<std::shared_ptr<marrowvane_transport::Endpoint>(marrowvane_transport::QuicConfig, bool)>;

  // At most `streams` two-way and `one_way` one-way streams open at once. Both ends are bound on
  // loopback unless `bind` makes them.
  explicit Connected(uint64_t streams = 16, uint64_t one_way = 16, const Binder& bind = {}) {
    namespace protocol = marrowvane_core::protocol;
    marrowvane_transport::TransportSettings s;
    s.receive_window = 32u << 20;
    s.max_concurrent_bi = streams;
    s.max_concurrent_uni = one_way;
    marrowvane_transport::QuicConfig qa, qb;
    qa.secret_key = seed();
    qb.secret_key = seed();
    qa.alpns = qb.alpns = {std::string(protocol::kAlpn)};
    qa.settings = qb.settings = s;
    a = bind ? bind(qa, true) : marrowvane_transport::bind_quic(qa).value();
    b = bind ? bind(qb, false) : marrowvane_transport::bind_quic(qb).value();
    marrowvane_transport::PeerAddr to;
    to.key = b->own_key();
    to.direct.push_back(b->local_addresses().at(0));
    std::tie(ca, cb) = connect_pair(io, *a, *b, std::move(to));
  }
};
