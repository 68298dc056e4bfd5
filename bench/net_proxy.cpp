// The local proxy in front of a tunnel over QUIC on loopback, against plain TCP in the same run:
// 1 GiB from a program through the proxy (SOCKS5), the tunnel and the serving side into a TCP
// sink, against the same bytes written straight into the sink; and the set-up from a program's
// connect to its first echoed byte through the proxy, against a direct connect and echo, with
// the share that finding the program's account takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include "bench/quic_pair.h"
#include "bench/tcp_server.h"
#include "bench/run_io.h"
#include "core/log.h"
#include "core/proxy/negotiation.h"
#include "core/proxy/proxy.h"
#include "net/streams.h"
#include "net/tunnel.h"
#include "platform/linux/callers.h"
#include "transport/quic.h"

namespace {

using namespace marrowvane_core;
using namespace marrowvane_net;
using marrowvane_transport::Connection;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBulkBytes = 1ull << 30;
constexpr size_t kChunk = 64u << 10;
constexpr int kSetups = 200;

// A connected QUIC pair whose b side answers tunnels, and a runner thread that drives both the
// proxy and the tunnels.
struct Setup {
  Connected pair{64};
  asio::io_context& io = pair.io;
  std::shared_ptr<NetConfig> config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  std::shared_ptr<Net> net;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread runner;

  Setup() {
    auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
    net = Net::new_(config->secret_key.public_key(), std::nullopt, tx);
    asio::co_spawn(io, two_way_stream_loop(pair.cb, identity::Identity::generate().id(), config, net), asio::detached);
    work.emplace(io.get_executor());
    io.restart();
    runner = std::thread([this] { io.run(); });
  }
  ~Setup() {
    asio::post(io, [this] {
      pair.ca->close(0, "done");
      pair.cb->close(0, "done");
    });
    work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    runner.join();
  }
};

// Tunnels through the one connection.
struct ThroughConnection final : proxy::Opener {
  std::shared_ptr<Connection> connection;
  asio::awaitable<proxy::Opened> open(std::string host, uint16_t port) override {
    auto open = open_through(connection, std::move(host), port);
    co_return co_await std::move(open);
  }
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_exact(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A program's SOCKS5 connect to localhost at the port; false unless granted.
bool socks5(int fd, uint16_t port) {
  std::string ask{5, 1, 0, 5, 1, 0, 3, 9};
  ask += "localhost";
  ask += static_cast<char>(port >> 8);
  ask += static_cast<char>(port & 0xFF);
  char reply[12];
  return send_all(fd, ask.data(), ask.size()) && recv_exact(fd, reply, sizeof reply) && reply[3] == 0;
}

// The platform's lookup as the program wires it (the kernel's quick answer first, the full one
// on the blocking pool), or none at all.
std::optional<proxy::Proxy> start_proxy(Setup& setup, bool real_identify) {
  auto opener = std::make_shared<ThroughConnection>();
  opener->connection = setup.pair.ca;
  proxy::Identify identify = [](const sockaddr*, const sockaddr*) { return proxy::Caller{proxy::Caller::Kind::ThisAccount, ""}; };
  proxy::IdentifyQuickly quickly = [](const sockaddr*, const sockaddr*) -> std::optional<proxy::Caller> {
    return proxy::Caller{proxy::Caller::Kind::ThisAccount, ""};
  };
  if (real_identify) {
    identify = [](const sockaddr* program, const sockaddr* here) {
      return marrowvane_platform::linux_::callers::identify(program, here);
    };
    quickly = [](const sockaddr* program, const sockaddr* here) {
      return marrowvane_platform::linux_::callers::identify_quickly(program, here);
    };
  }
  auto p = proxy::Proxy::listen(setup.io.get_executor(), 0, std::nullopt, opener, identify, quickly);
  if (!p) return std::nullopt;
  return std::move(*p);
}

void BM_ProxyTunnelToTcp(benchmark::State& state) {
  log::set_filter("off");
  Setup setup;
  marrowvane_bench::LoopbackTcpServer sink(false);
  setup.config->open_ports->write()->insert(sink.port());
  auto p = start_proxy(setup, true);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    uint64_t before = sink.received.load();
    int fd = connect_to(p->port());
    if (fd < 0 || !socks5(fd, sink.port())) {
      state.SkipWithError("no tunnel");
      break;
    }
    for (uint64_t sent = 0; sent < kBulkBytes; sent += kChunk) send_all(fd, chunk.data(), chunk.size());
    ::shutdown(fd, SHUT_WR);
    while (sink.received.load() < before + kBulkBytes) std::this_thread::yield();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_ProxyTunnelToTcp)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DirectTcpToSink(benchmark::State& state) {
  marrowvane_bench::LoopbackTcpServer sink(false);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    uint64_t before = sink.received.load();
    int fd = connect_to(sink.port());
    for (uint64_t sent = 0; sent < kBulkBytes; sent += kChunk) send_all(fd, chunk.data(), chunk.size());
    ::shutdown(fd, SHUT_WR);
    while (sink.received.load() < before + kBulkBytes) std::this_thread::yield();
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_DirectTcpToSink)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void report(benchmark::State& state, std::vector<double> us, std::string_view prefix = "") {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[std::string(prefix) + "median_us"] = us[us.size() / 2];
  state.counters[std::string(prefix) + "p99_us"] = us[us.size() * 99 / 100];
}

// From connect to the first echoed byte: through the proxy (SOCKS5 and a new tunnel), with the
// platform's account lookup (arg 1) or without it (arg 0). "granted_" is the part up to the
// SOCKS5 grant (admission, negotiation and the tunnel's opening); the rest is the first byte's
// way there and back.
void BM_ProxySetupToFirstByte(benchmark::State& state) {
  log::set_filter("off");
  Setup setup;
  marrowvane_bench::LoopbackTcpServer echo(true);
  setup.config->open_ports->write()->insert(echo.port());
  auto p = start_proxy(setup, state.range(0) == 1);
  std::vector<double> us, granted;
  for (auto _ : state) {
    for (int i = 0; i < kSetups; ++i) {
      auto t0 = Clock::now();
      int fd = connect_to(p->port());
      char byte = 'x';
      bool ok = fd >= 0 && socks5(fd, echo.port());
      auto t1 = Clock::now();
      if (!ok || !send_all(fd, &byte, 1) || !recv_exact(fd, &byte, 1)) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      granted.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      ::close(fd);
    }
  }
  report(state, std::move(us));
  report(state, std::move(granted), "granted_");
}
BENCHMARK(BM_ProxySetupToFirstByte)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DirectSetupToFirstByte(benchmark::State& state) {
  marrowvane_bench::LoopbackTcpServer echo(true);
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kSetups; ++i) {
      auto t0 = Clock::now();
      int fd = connect_to(echo.port());
      char byte = 'x';
      if (fd < 0 || !send_all(fd, &byte, 1) || !recv_exact(fd, &byte, 1)) {
        state.SkipWithError("no echo");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ::close(fd);
    }
  }
  report(state, std::move(us));
}
BENCHMARK(BM_DirectSetupToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The account lookup alone, on a live loopback connection.
void BM_IdentifyCaller(benchmark::State& state) {
  marrowvane_bench::LoopbackTcpServer echo(true);
  int fd = connect_to(echo.port());
  sockaddr_storage here{}, there{};
  socklen_t a = sizeof here, b = sizeof there;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &a);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &b);
  for (auto _ : state)
    benchmark::DoNotOptimize(marrowvane_platform::linux_::callers::identify(reinterpret_cast<sockaddr*>(&here),
                                                                            reinterpret_cast<sockaddr*>(&there)));
  ::close(fd);
}
BENCHMARK(BM_IdentifyCaller)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
