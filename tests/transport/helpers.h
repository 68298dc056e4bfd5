// Shared pieces of the transport tests: running a coroutine to completion under a deadline,
// and pairs of connected endpoints over QUIC on loopback or over the in-memory network.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "transport/memory.h"
#include "transport/quic.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace marrowvane_transport::testing {

using namespace std::chrono_literals;

// Fails the test and leaves the coroutine.
#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)

#define CO_ASSERT_OK(result)                                                   \
  do {                                                                         \
    if (!(result)) {                                                           \
      ADD_FAILURE() << #result " failed: " << (result).error().chain();        \
      co_return;                                                               \
    }                                                                          \
  } while (0)

// Runtimes whose tests have ended. A wait a test gave up on (a read past its time-out, a body
// cut off at its deadline) stays with the endpoint, holding the runtime's executors, and the
// endpoint may complete or drop it after the test's body has ended: so a runtime is destroyed
// only at the program's end, after every endpoint.
inline std::vector<std::unique_ptr<asio::io_context>>& spent_runtimes() {
  static std::vector<std::unique_ptr<asio::io_context>> spent;
  return spent;
}

// Runs the coroutine on a fresh io_context; fails the test when it has not finished in time.
inline void run(asio::awaitable<void> body, std::chrono::seconds deadline = 30s) {
  auto runtime = std::make_unique<asio::io_context>();
  auto fut = asio::co_spawn(*runtime, std::move(body), asio::use_future);
  runtime->run_for(deadline);
  spent_runtimes().push_back(std::move(runtime));
  if (fut.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the test did not finish within " << deadline.count() << " s";
    return;
  }
  fut.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::vector<uint8_t> new_seed() {
  if (sodium_init() < 0) std::abort();
  std::vector<uint8_t> seed(32);
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + salt) ^ (i >> 11));
  return b;
}

// A plain loopback UDP socket, as a hostile or foreign peer would use.
struct RawSocket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  RawSocket() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawSocket() { close(fd); }
  SocketAddr addr() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return SocketAddr::v4_addr({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  void send_to(const SocketAddr& to, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::optional<Bytes> receive(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    Bytes b(2048);
    auto n = recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
};

enum class Kind { Quic, Memory };

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Quic ? "Quic" : "Memory";
}

// Two endpoints, a (dialling) and b (accepting).
struct Pair {
  Kind kind;
  std::shared_ptr<MemoryNetwork> net;
  std::shared_ptr<Endpoint> a, b;
  PeerAddr b_addr;

  static Pair make(Kind kind, TransportSettings sa = {}, TransportSettings sb = {},
                   std::vector<std::string> b_alpns = {"marrowvane/4"}) {
    Pair p;
    p.kind = kind;
    auto seed_a = new_seed(), seed_b = new_seed();
    if (kind == Kind::Quic) {
      QuicConfig ca;
      ca.secret_key = seed_a;
      ca.alpns = {"marrowvane/4"};
      ca.settings = sa;
      QuicConfig cb;
      cb.secret_key = seed_b;
      cb.alpns = b_alpns;
      cb.settings = sb;
      p.a = bind_quic(ca).value();
      p.b = bind_quic(cb).value();
      p.b_addr.direct.push_back(p.b->local_addresses().at(0));
    } else {
      p.net = MemoryNetwork::create();
      p.a = p.net->endpoint(*public_key_of(seed_a), {"marrowvane/4"}, sa);
      p.b = p.net->endpoint(*public_key_of(seed_b), b_alpns, sb);
    }
    p.b_addr.key = p.b->own_key();
    return p;
  }
};

struct Connected {
  std::shared_ptr<Connection> a, b;
};

// Dials b from a and accepts on b at the same time.
inline asio::awaitable<Result<Connected>> connect_pair(Pair& p, std::string alpn = "marrowvane/4") {
  using namespace asio::experimental::awaitable_operators;
  auto accept_one = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
    auto inc = co_await p.b->accept();
    if (!inc) co_return marrowvane_core::fail("no arrival");
    auto op = (*inc)->complete();
    co_return co_await std::move(op);
  };
  auto dial = p.a->connect(p.b_addr, alpn);
  auto acc = accept_one();
  auto [ra, rb] = co_await (std::move(dial) && std::move(acc));
  if (!ra) co_return tl::unexpected<Error>(ra.error());
  if (!rb) co_return tl::unexpected<Error>(rb.error());
  co_return Connected{*ra, *rb};
}

struct OpenedStream {
  BiStream ab, ba;
};

// Opens a stream from a to b and carries one byte over it, so that b has taken it.
inline asio::awaitable<Result<OpenedStream>> open_one_stream(Connected& c) {
  auto ab = co_await c.a->open_bi();
  if (!ab) co_return tl::unexpected<Error>(ab.error());
  if (auto w = co_await ab->send->write_all(Bytes(1, 1)); !w) co_return tl::unexpected<Error>(w.error());
  auto ba = co_await c.b->accept_bi();
  if (!ba) co_return tl::unexpected<Error>(ba.error());
  if (auto r = co_await ba->recv->read_exact(1); !r) co_return tl::unexpected<Error>(r.error());
  co_return OpenedStream{std::move(*ab), std::move(*ba)};
}

}  // namespace marrowvane_transport::testing
