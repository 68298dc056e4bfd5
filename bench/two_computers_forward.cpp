// A port forward between two headless copies of the program, each in a private network namespace
// joined to the other's by a veth pair (1,500-byte packets, as on Ethernet): a client on Alpha
// pushes bytes through a forward on Alpha's loopback into a TCP sink on Bravo, or takes them from
// a TCP source there; beside each, in the same run, the same client speaks plain TCP to the same
// server across the same link, the forward's yardstick. Each round counts from the client's
// connect until the server confirmed every byte (the sink answers with its count when the client
// has finished) or the client read the source's end. MARROWVANE_BENCH_FORWARD_MB sets how much
// each round carries (256 by default). Needs root (network namespaces); no X server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/two_computers.h"
#include "bench/program_beside.h"
#include "bench/world_once.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkForward = 2322;
constexpr uint16_t kSourceForward = 2323;
constexpr size_t kPiece = 64u << 10;

uint64_t round_bytes() {
  const char* mb = std::getenv("MARROWVANE_BENCH_FORWARD_MB");
  const long n = mb ? std::atol(mb) : 0;
  return static_cast<uint64_t>(n > 0 ? n : 256) << 20;
}

// Runs f on a thread of its own inside the network namespace; sockets made there stay in it.
template <class F>
auto inside(const std::string& netns, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task([&] {
    const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) std::abort();
    ::close(ns);
    return f();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

bool send_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads until the end of the stream; how many bytes came.
uint64_t drain(int fd) {
  std::vector<char> buf(kPiece);
  uint64_t got = 0;
  for (;;) {
    const ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) return got;
    got += static_cast<uint64_t>(k);
  }
}

int connect_to(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP server on every address of Bravo's namespace, a thread per connection: the sink reads to
// the end and answers with the count it read; the source writes `round_bytes()` and ends.
class Server {
 public:
  enum class Kind { Sink, Source };
  Server(const std::string& netns, Kind kind) : kind_(kind) {
    fd_ = inside(netns, [] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) std::abort();
      return fd;
    });
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, kind = kind_] {
        if (kind == Kind::Sink) {
          const uint64_t got = drain(c);
          send_all(c, &got, sizeof got);
        } else {
          const std::vector<char> piece(kPiece, 0x5a);
          for (uint64_t sent = 0; sent < round_bytes(); sent += kPiece)
            if (!send_all(c, piece.data(), piece.size())) break;
        }
        ::close(c);
      }).detach();
    }
  }

  Kind kind_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct World {
  marrowvane_test::TwoComputers desk{"bw", "10.79.13"};
  std::unique_ptr<Server> sink, source;
  std::string why;

  World() {
    why = desk.why_not();
    if (!why.empty()) return;
    const auto& net = desk.network();
    sink = std::make_unique<Server>(net.b(), Server::Kind::Sink);
    source = std::make_unique<Server>(net.b(), Server::Kind::Source);
    desk.write_settings(true);
    auto config_a = marrowvane_test::TwoComputers::saved(desk.a);
    config_a.forwards = {{kSinkForward, desk.b.id, "127.0.0.1", sink->port(), true},
                         {kSourceForward, desk.b.id, "127.0.0.1", source->port(), true}};
    marrowvane_core::config::write_config(config_a, desk.a.config, 0);
    auto config_b = marrowvane_test::TwoComputers::saved(desk.b);
    config_b.open_ports = {sink->port(), source->port()};
    marrowvane_core::config::write_config(config_b, desk.b.config, 0);
    auto& alpha = desk.start(desk.a, {"--headless"});
    desk.start(desk.b, {"--headless"});
    const bool listening = marrowvane_test::eventually(
        [&] {
          const auto out = alpha.out();
          return out.find("forwarding port " + std::to_string(kSinkForward)) != std::string::npos &&
                 out.find("forwarding port " + std::to_string(kSourceForward)) != std::string::npos;
        },
        60s);
    if (!listening) why = "the forwards did not start:\n" + desk.outputs();
  }
};

marrowvane_bench::WorldOnce<World> once;

// One round from Alpha's namespace: `round_bytes()` into the sink at ip:port, confirmed by its
// count; an empty text when every byte arrived, else what went wrong.
std::string push(const World& w, const std::string& ip, uint16_t port) {
  return inside(w.desk.network().a(), [&]() -> std::string {
    const int fd = connect_to(ip, port);
    if (fd < 0) return "no connection to " + ip + ":" + std::to_string(port);
    const std::vector<char> piece(kPiece, 0x5a);
    bool sent = true;
    for (uint64_t done = 0; sent && done < round_bytes(); done += kPiece) sent = send_all(fd, piece.data(), piece.size());
    ::shutdown(fd, SHUT_WR);
    uint64_t count = 0;
    const bool answered = ::recv(fd, &count, sizeof count, MSG_WAITALL) == static_cast<ssize_t>(sizeof count);
    ::close(fd);
    if (!sent || !answered) return "the sink did not answer";
    if (count != round_bytes()) return "the sink received " + std::to_string(count) + " bytes";
    return {};
  });
}

// One round from Alpha's namespace: the source at ip:port read to its end.
std::string pull(const World& w, const std::string& ip, uint16_t port) {
  return inside(w.desk.network().a(), [&]() -> std::string {
    const int fd = connect_to(ip, port);
    if (fd < 0) return "no connection to " + ip + ":" + std::to_string(port);
    const uint64_t got = drain(fd);
    ::close(fd);
    if (got != round_bytes()) return "the source's end came after " + std::to_string(got) + " bytes";
    return {};
  });
}

void rounds(benchmark::State& state, const std::function<std::string(const World&)>& round) {
  World* w = once.get();
  if (!w) return state.SkipWithError(once.why.c_str());
  for (auto _ : state) {
    if (auto failed = round(*w); !failed.empty())
      return state.SkipWithError((failed + "\n" + w->desk.outputs()).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * round_bytes()));
}

void BM_ForwardAlphaToBravo(benchmark::State& state) {
  rounds(state, [](const World& w) { return push(w, "127.0.0.1", kSinkForward); });
}
BENCHMARK(BM_ForwardAlphaToBravo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainTcpAlphaToBravo(benchmark::State& state) {
  rounds(state, [](const World& w) { return push(w, w.desk.network().address_b(), w.sink->port()); });
}
BENCHMARK(BM_PlainTcpAlphaToBravo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ForwardBravoToAlpha(benchmark::State& state) {
  rounds(state, [](const World& w) { return pull(w, "127.0.0.1", kSourceForward); });
}
BENCHMARK(BM_ForwardBravoToAlpha)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainTcpBravoToAlpha(benchmark::State& state) {
  rounds(state, [](const World& w) { return pull(w, w.desk.network().address_b(), w.source->port()); });
}
BENCHMARK(BM_PlainTcpBravoToAlpha)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  marrowvane_bench::use_program_beside();
  return marrowvane_bench::run_benchmarks(argc, argv, once);
}
