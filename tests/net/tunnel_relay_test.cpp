// A tunnel over QUIC on loopback carrying bulk bytes both ways into a TCP target: the relay's
// large, gathered reads and writes keep every byte in order, and each side's end is passed on
// as a half-close while the other direction goes on.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/async.h"
#include "core/protocol/handshake.h"
#include "net/streams.h"
#include "net/tunnel.h"
#include "transport/helpers.h"
#include "transport/quic.h"

namespace marrowvane_net {
namespace {

using asio::ip::tcp;
using marrowvane_transport::Connection;

// Byte i of a stream of `seed`: a pattern in which a lost, doubled or swapped block shows.
uint8_t pattern(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 7 + i / 65'521 + seed) % 251); }

Bytes patterned(size_t from, size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = pattern(from + i, seed);
  return out;
}

// The first index at which `got` leaves the pattern; got.size() when it never does.
size_t first_wrong(const Bytes& got, uint8_t seed) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != pattern(i, seed)) return i;
  return got.size();
}

constexpr size_t kUp = 6u << 20;
constexpr size_t kDown = 3u << 20;
constexpr uint8_t kUpSeed = 3, kDownSeed = 11;

// The target: reads the peer's bytes to their end (the half-close), then answers with its own
// and closes. Gives what it read.
asio::awaitable<Bytes> target(tcp::acceptor& listener) {
  auto accept = listener.async_accept(asio::use_awaitable);
  tcp::socket s = co_await std::move(accept);
  Bytes got;
  std::vector<uint8_t> buf(100'000);
  for (;;) {
    std::error_code ec;
    auto read = s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    size_t n = co_await std::move(read);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (ec) break;
  }
  Bytes answer = patterned(0, kDown, kDownSeed);
  std::error_code ec;
  auto write = asio::async_write(s, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  s.close(ec);
  co_return got;
}

TEST(TunnelRelay, BulkBytesKeepTheirOrderBothWaysAndEachEndIsPassedOn) {
  asio::io_context io;
  marrowvane_transport::TransportSettings settings;
  settings.receive_window = 32u << 20;
  settings.max_concurrent_bi = 4;
  marrowvane_transport::QuicConfig qa, qb;
  qa.secret_key = marrowvane_transport::testing::new_seed();
  qb.secret_key = marrowvane_transport::testing::new_seed();
  qa.alpns = qb.alpns = {std::string(protocol::kAlpn)};
  qa.settings = qb.settings = settings;
  auto a = marrowvane_transport::bind_quic(qa).value();
  auto b = marrowvane_transport::bind_quic(qb).value();

  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = listener.local_endpoint().port();
  auto config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  config->open_ports->write()->insert(port);
  auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
  auto net = Net::new_(config->secret_key.public_key(), std::nullopt, tx);

  Bytes at_target, at_peer;
  bool ended = false, body_over = false, target_done = false, failed = false;
  auto body = [&]() -> asio::awaitable<void> {
    marrowvane_transport::PeerAddr to_b;
    to_b.key = b->own_key();
    to_b.direct = b->local_addresses();
    auto dial = a->connect(to_b, std::string(protocol::kAlpn));
    auto arrive = b->accept();
    auto dialled = co_await std::move(dial);
    auto incoming = co_await std::move(arrive);
    CO_ASSERT(dialled && incoming && *incoming);
    auto complete = (*incoming)->complete();
    auto arrived = co_await std::move(complete);
    CO_ASSERT(arrived.has_value());
    std::shared_ptr<Connection> ca = *dialled, cb = *arrived;
    async::spawn(io.get_executor(), two_way_stream_loop(cb, identity::Identity::generate().id(), config, net));
    asio::co_spawn(io, target(listener), [&](std::exception_ptr e, Bytes got) {
      failed = failed || e;
      at_target = std::move(got);
      target_done = true;
    });

    auto open = open_through(ca, "localhost", port);
    auto opened = co_await std::move(open);
    auto* pipe = std::get_if<std::unique_ptr<Pipe>>(&opened);
    CO_ASSERT(pipe);
    auto& p = **pipe;

    // Up: pieces of uneven sizes, some handed over whole, then the end.
    size_t sent = 0;
    for (size_t piece = 1; sent < kUp; ++piece) {
      size_t n = std::min(kUp - sent, (piece * 37'813) % 300'000 + 1);
      Bytes bytes = patterned(sent, n, kUpSeed);
      auto write = piece % 2 ? p.write_owned(std::move(bytes)) : p.write(bytes);
      auto written = co_await std::move(write);
      CO_ASSERT(written.has_value());
      sent += n;
    }
    CO_ASSERT(p.shutdown().has_value());

    // Down: everything the target answered after it saw the end, then the target's end.
    for (;;) {
      auto read = p.read(65'536);
      auto chunk = co_await std::move(read);
      CO_ASSERT(chunk.has_value());
      if (!*chunk) break;
      at_peer.insert(at_peer.end(), (*chunk)->begin(), (*chunk)->end());
      while (auto more = p.read_ready(1u << 20)) {
        CO_ASSERT(more->has_value());
        if (!**more) break;
        at_peer.insert(at_peer.end(), (**more)->begin(), (**more)->end());
      }
    }
    ended = true;
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failed = failed || e;
    body_over = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!failed && !(body_over && (target_done || !ended)) && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
  asio::co_spawn(io, a->close(), asio::detached);
  asio::co_spawn(io, b->close(), asio::detached);
  io.run_for(std::chrono::milliseconds(300));

  ASSERT_FALSE(failed);
  ASSERT_TRUE(ended && target_done);
  ASSERT_EQ(at_target.size(), kUp);
  EXPECT_EQ(first_wrong(at_target, kUpSeed), kUp);
  ASSERT_EQ(at_peer.size(), kDown);
  EXPECT_EQ(first_wrong(at_peer, kDownSeed), kDown);
}

}  // namespace
}  // namespace marrowvane_net
