// The program marrowvane-relay in a network namespace of its own (root), attacked from a second
// over a veth pair with as many source addresses as the attacker likes, while newcomers come from
// a third:
// - BM_RelayNewcomerBesideAFullCrowd: proven clients from one IPv6 /48, a /64 each (0), from
//   24 IPv4 /24s (1), from 768 /48s of one IPv6 /32 (2) or from 768 /24s of one IPv4 /16 (3) hold
//   every one of 768 places (the cap under 1,024 open files): how long a newcomer from another
//   range takes from its connect to the relay's welcome, whether /health answered while the crowd
//   held the relay full, and how many of 40 asked answered beside 64 connections that say nothing
//   and 128 that send half a request, each opened again as the relay closes it;
// - BM_RelaySlowReadersKernelMemory: 1,000 clients that never read, over HTTP (0) or HTTPS (1),
//   each sent far more than the queues take: what the kernel holds for the relay's sockets, and
//   what the machine's TCP memory grew by (the readers' receiving sockets included), while they
//   stall and once the relay has closed them all;
// - BM_RelayConnectBesideHelloFlood: a recorded TLS ClientHello replayed that many times a second
//   from one /24 (second argument 0), from addresses all over a /10 (1), from the /64s of one
//   IPv6 /48 (2) or from 4,000 /48s of one /32 (3): a newcomer's connect time over HTTPS, its
//   key's proof included;
// - BM_RelayOneSiteAtOnce: that many computers of one IPv6 /48, a /64 each (third argument 0), or
//   of one IPv4 /24 (1), connecting over HTTPS so many at a time: how many the relay welcomed.
//
//   crowd 10.250.0.2 ── 10.250.0.1  relay  10.251.0.1 ── 10.251.0.2 newcomer
//         fd00:250::2 ── fd00:250::1       fd00:251::1 ── fd00:251::2
//
// The crowd's ranges (10.64.0.0/10, fd00:aa::/32) and the newcomers' (10.252.0.0/16,
// fd00:252::/32) are routed to their sides, where any address in them may be bound.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/in_namespace.h"
#include "bench/program_beside.h"
#include "support/children.h"
#include "support/test_ca.h"
#include "transport/relay/link.h"
#include "transport/relay/stream.h"

namespace {

using namespace marrowvane_transport::relay;
using Clock = std::chrono::steady_clock;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The three namespaces and their links; gone with the object.
class CrowdNetwork {
 public:
  CrowdNetwork() {
    const std::string tag = std::to_string(::getpid());
    relay_ = "mvcr" + tag;
    crowd_ = "mvcc" + tag;
    newcomer_ = "mvcn" + tag;
    if (::geteuid() != 0) {
      why_ = "network namespaces need root here";
      return;
    }
    for (const auto* ns : {&relay_, &crowd_, &newcomer_}) {
      if (sh("ip netns add " + *ns) != 0) {
        why_ = "network namespaces cannot be made here";
        return;
      }
      made_.push_back(*ns);
    }
    const std::string r = "ip -n " + relay_ + " ", c = "ip -n " + crowd_ + " ", n = "ip -n " + newcomer_ + " ";
    const std::vector<std::string> steps = {
        r + "link set lo up", c + "link set lo up", n + "link set lo up",
        r + "link add crowd type veth peer name uplink netns " + crowd_,
        r + "link add newcomer type veth peer name uplink netns " + newcomer_,
        r + "addr add 10.250.0.1/30 dev crowd", r + "-6 addr add fd00:250::1/64 dev crowd nodad",
        r + "addr add 10.251.0.1/30 dev newcomer", r + "-6 addr add fd00:251::1/64 dev newcomer nodad",
        c + "addr add 10.250.0.2/30 dev uplink", c + "-6 addr add fd00:250::2/64 dev uplink nodad",
        n + "addr add 10.251.0.2/30 dev uplink", n + "-6 addr add fd00:251::2/64 dev uplink nodad",
        r + "link set crowd up", r + "link set newcomer up", c + "link set uplink up", n + "link set uplink up",
        r + "route add 10.64.0.0/10 via 10.250.0.2", r + "-6 route add fd00:aa::/32 via fd00:250::2",
        r + "route add 10.252.0.0/16 via 10.251.0.2", r + "-6 route add fd00:252::/32 via fd00:251::2",
        c + "route add local 10.64.0.0/10 dev lo", c + "-6 route add local fd00:aa::/32 dev lo",
        n + "route add local 10.252.0.0/16 dev lo", n + "-6 route add local fd00:252::/32 dev lo",
        "ip netns exec " + crowd_ + " sysctl -qw net.ipv4.ip_nonlocal_bind=1 net.ipv6.ip_nonlocal_bind=1",
        "ip netns exec " + newcomer_ + " sysctl -qw net.ipv4.ip_nonlocal_bind=1 net.ipv6.ip_nonlocal_bind=1",
    };
    for (const auto& step : steps)
      if (sh(step) != 0) {
        why_ = "could not run: " + step;
        return;
      }
    // The links carry IPv6 once their neighbours answer, a moment after they came up: until then
    // a connection fails as unreachable, after it as refused (nothing listens on port 9).
    for (const auto& [ns, relay_side] : {std::pair{crowd_, "fd00:250::1"}, {newcomer_, "fd00:251::1"}}) {
      const char* to = relay_side;
      bool answered = false;
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !answered && std::chrono::steady_clock::now() < until;) {
        answered = *marrowvane_bench::inside_namespace(ns, [&] {
          sockaddr_in6 a{};
          a.sin6_family = AF_INET6;
          a.sin6_port = htons(9);
          ::inet_pton(AF_INET6, to, &a.sin6_addr);
          int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
          bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
          ::close(fd);
          return refused;
        });
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!answered) {
        why_ = fmt::format("the relay's side at {} does not answer", to);
        return;
      }
    }
  }
  ~CrowdNetwork() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }
  CrowdNetwork(const CrowdNetwork&) = delete;
  CrowdNetwork& operator=(const CrowdNetwork&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& relay() const { return relay_; }
  const std::string& crowd() const { return crowd_; }
  const std::string& newcomer() const { return newcomer_; }

 private:
  std::string relay_, crowd_, newcomer_, why_;
  std::vector<std::string> made_;
};

// marrowvane-relay run in a namespace, stopped with SIGTERM when the object goes; its output is
// read to the end on a thread of its own.
class RelayProgram {
 public:
  RelayProgram(const std::string& netns, std::vector<std::string> args) {
    marrowvane_bench::use_program_beside();
    std::string path = std::string(std::getenv("MARROWVANE_TEST_BIN_DIR")) + "/relay/marrowvane-relay";
    std::string ns_path = "/var/run/netns/" + netns;
    std::vector<char*> argv{path.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      marrowvane_test::end_with_parent(parent);
      int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(out[0]);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    std::string line;
    std::smatch m;
    const std::regex listening(R"(port (\d+) \()");
    while (!port_) {
      line.clear();
      char c;
      ssize_t n;
      while ((n = ::read(out_, &c, 1)) == 1 && c != '\n') line += c;
      if (std::regex_search(line, m, listening)) port_ = static_cast<uint16_t>(std::stoi(m[1]));
      if (n != 1) break;
    }
    drain_ = std::thread([fd = out_] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
  }
  ~RelayProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) ::close(out_);
  }
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::thread drain_;
};

std::vector<uint8_t> seed(size_t i) {
  std::vector<uint8_t> s(32, 0x6c);
  for (size_t b = 0; b < 4; ++b) s[b] = static_cast<uint8_t>(i >> (8 * b));
  return s;
}

socklen_t to_sockaddr(const std::string& address, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (address.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
    return sizeof a;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return sizeof a;
}

// A TCP connection from `from` to the relay, made in the namespace `netns`; -1 when none.
int connect_from(const std::string& netns, const std::string& from, const std::string& to, uint16_t port) {
  auto fd = marrowvane_bench::inside_namespace(netns, [&] {
    sockaddr_storage src, dst;
    socklen_t src_size = to_sockaddr(from, 0, src), dst_size = to_sockaddr(to, port, dst);
    int fd = ::socket(src.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), src_size) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), dst_size) != 0) {
      int why = errno;
      ::close(fd);
      errno = why;
      return -1;
    }
    return fd;
  });
  return fd ? *fd : -1;
}

// A client that proved its key over a stream to `to`; none, with the reason, when refused.
std::unique_ptr<RelayLink> proven_over(marrowvane_core::Result<std::unique_ptr<ByteStream>> stream,
                                       const std::string& to, size_t key, std::string& failure) {
  if (!stream) {
    failure = stream.error().chain();
    return nullptr;
  }
  (*stream)->set_read_timeout(std::chrono::seconds(10));
  auto link = RelayLink::over(std::move(*stream), to, "/", seed(key));
  if (!link) {
    failure = link.error().chain();
    return nullptr;
  }
  return std::move(*link);
}

// A client that proved its key over plain HTTP, from `from`; none, with the reason, when refused.
std::unique_ptr<RelayLink> proven_from(const std::string& netns, const std::string& from, const std::string& to,
                                       uint16_t port, size_t key, std::string& failure) {
  int fd = connect_from(netns, from, to, port);
  if (fd < 0) {
    failure = fmt::format("no connection from {}: {}", from, std::strerror(errno));
    return nullptr;
  }
  return proven_over(accept_stream(fd, nullptr, std::chrono::seconds(10)), to, key, failure);
}

// What GET `target` from `from` was answered, whole; empty when nothing.
std::string http_get(const std::string& netns, const std::string& from, const std::string& to, uint16_t port,
                     const std::string& target) {
  int fd = connect_from(netns, from, to, port);
  if (fd < 0) return {};
  auto request = fmt::format("GET {} HTTP/1.1\r\nHost: relay\r\n\r\n", target);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) got.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Whether GET `target` from `from` is answered "200 OK".
bool answers_ok(const std::string& netns, const std::string& from, const std::string& to, uint16_t port,
                const std::string& target) {
  return http_get(netns, from, to, port, target).starts_with("HTTP/1.1 200 OK\r\n");
}

// A counter of the relay's /metrics; none when it did not answer.
std::optional<uint64_t> metric(const std::string& netns, const std::string& from, const std::string& to,
                               uint16_t port, const std::string& name) {
  const std::string text = http_get(netns, from, to, port, "/metrics");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("\nmarrowvane_relay_" + name + " (\\d+)\n"))) return std::nullopt;
  return std::stoull(m[1]);
}

// Connections from `from` that say nothing, or with `partial` only the start of a request, each
// opened again as the relay closes it, until the object goes.
class IdleConnections {
 public:
  IdleConnections(const std::string& netns, const std::string& from, const std::string& to, uint16_t port,
                  size_t count, bool partial)
      : thread_([=, this] {
          std::vector<int> open(count, -1);
          while (!stop_) {
            for (int& fd : open) {
              if (fd >= 0) {
                pollfd p{fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) == 0) continue;
                ::close(fd);
              }
              fd = connect_from(netns, from, to, port);
              if (fd >= 0 && partial) (void)::send(fd, "GET /he", 7, MSG_NOSIGNAL);
              if (fd >= 0) ++opened_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          for (int fd : open)
            if (fd >= 0) ::close(fd);
        }) {}
  ~IdleConnections() {
    stop_ = true;
    thread_.join();
  }
  uint64_t opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> opened_{0};
  std::thread thread_;
};

// How many of 40 GETs of /health, one after another, are answered.
int health_answers_of_40(const std::string& netns, const std::string& from, const std::string& to, uint16_t port) {
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += answers_ok(netns, from, to, port, "/health") ? 1 : 0;
  return answered;
}

// A client that proved its key over HTTPS from `from`; none, with the reason, when refused.
std::unique_ptr<RelayLink> proven_over_tls_from(const std::string& from, const std::string& to, uint16_t port,
                                                size_t key, const std::string& ca_file, std::string& failure) {
  ConnectOptions o;
  o.tls = true;
  o.extra_ca_files = {ca_file};
  o.from = from;
  return proven_over(connect_stream(to, port, o), to, key, failure);
}

// Lets this process open as many files as the system allows it: the benchmarks hold thousands
// of connections.
void allow_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The relay's certificate is good for both its addresses on the crowd's side.
const std::array<unsigned char, 4> kCrowdSideV4 = {10, 250, 0, 1};
const std::array<unsigned char, 16> kCrowdSideV6 = {0xfd, 0, 0x02, 0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// What a command run in a namespace prints; empty when it could not run.
std::string output_in(const std::string& netns, const std::string& command) {
  FILE* out = ::popen(("ip netns exec " + netns + " " + command).c_str(), "r");
  if (!out) return {};
  std::string text;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
  ::pclose(out);
  return text;
}

// Connections the relay's listening socket had no room for, in its namespace: each costs its
// client a retransmission a second later.
uint64_t listen_drops(const std::string& netns) {
  const std::string text = output_in(netns, "cat /proc/net/netstat");
  // Two lines start "TcpExt:": the names, then the values in the same order.
  auto names_at = text.find("TcpExt:"), values_at = text.find("TcpExt:", names_at + 1);
  if (names_at == std::string::npos || values_at == std::string::npos) return 0;
  std::istringstream names(text.substr(names_at, text.find('\n', names_at) - names_at)),
      values(text.substr(values_at, text.find('\n', values_at) - values_at));
  for (std::string name, value; names >> name && values >> value;)
    if (name == "ListenDrops") return std::stoull(value);
  return 0;
}

// Median, 90th and 99th percentile in milliseconds.
void report_times(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](size_t percent) { return ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
  state.counters["median_ms"] = at(50);
  state.counters["p90_ms"] = at(90);
  state.counters["p99_ms"] = at(99);
}

// Argument: 0, a crowd of /64s of one IPv6 /48; 1, of 32 addresses in each of 24 IPv4 /24s; 2, of
// /48s of one IPv6 /32; 3, of /24s of one IPv4 /16.
void BM_RelayNewcomerBesideAFullCrowd(benchmark::State& state) {
  const int64_t crowd_kind = state.range(0);
  const bool v4 = crowd_kind % 2 != 0;
  constexpr size_t kPlaces = 768;
  CrowdNetwork net;
  if (!net.ok()) {
    state.SkipWithError(net.why().c_str());
    return;
  }
  RelayProgram relay(net.relay(), {"--listen", "[::]:0", "--stun", "off", "--max-clients", std::to_string(kPlaces)});
  if (!relay.port()) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const std::string crowd_to = v4 ? "10.250.0.1" : "fd00:250::1", newcomer_to = v4 ? "10.251.0.1" : "fd00:251::1";
  auto crowd_from = [&](size_t i) {
    switch (crowd_kind) {
      case 0: return fmt::format("fd00:aa:1:{:x}::1", i);
      case 1: return fmt::format("10.64.{}.{}", i % 24, i / 24 + 1);
      case 2: return fmt::format("fd00:aa:{:x}::1", i);
      default: return fmt::format("10.64.{}.{}", i % 256, i / 256 + 1);
    }
  };
  std::vector<std::unique_ptr<RelayLink>> crowd;
  std::string failure;
  const auto filling = Clock::now();
  for (size_t i = 0; i < kPlaces; ++i) {
    crowd.push_back(proven_from(net.crowd(), crowd_from(i), crowd_to, relay.port(), i, failure));
    if (!crowd.back()) {
      state.SkipWithError(("the crowd could not fill the relay: " + failure).c_str());
      return;
    }
  }
  const double fill_s = std::chrono::duration<double>(Clock::now() - filling).count();
  // Full: the crowd's next is turned away, while the owner's /health is answered.
  const bool crowd_turned_away =
      !proven_from(net.crowd(), v4 ? "10.64.0.200" : "fd00:aa:1:0::2", crowd_to, relay.port(), kPlaces, failure) &&
      failure == "the relay answered 503 Service Unavailable";
  const std::string owner = v4 ? "10.252.255.1" : "fd00:252:ffff::1";
  const bool health = answers_ok(net.newcomer(), owner, newcomer_to, relay.port(), "/health");
  // The relay's refusals taken by connections that say nothing, or half a request.
  const std::string idler = v4 ? "10.64.250.1" : "fd00:aa:ffff:ffff::1";
  int health_beside_idle = 0, health_beside_partial = 0;
  {
    IdleConnections idle(net.crowd(), idler, crowd_to, relay.port(), 64, false);
    while (idle.opened() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    health_beside_idle = health_answers_of_40(net.newcomer(), owner, newcomer_to, relay.port());
  }
  {
    IdleConnections idle(net.crowd(), idler, crowd_to, relay.port(), 128, true);
    while (idle.opened() < 128) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    health_beside_partial = health_answers_of_40(net.newcomer(), owner, newcomer_to, relay.port());
  }
  // Each newcomer from a range of its own, and each stays: the crowd holds ever fewer places.
  std::vector<std::unique_ptr<RelayLink>> newcomers;
  std::vector<double> ms;
  for (auto _ : state) {
    const size_t k = newcomers.size();
    const auto from = v4 ? fmt::format("10.252.{}.1", k) : fmt::format("fd00:252:{:x}::1", k);
    const auto start = Clock::now();
    auto link = proven_from(net.newcomer(), from, newcomer_to, relay.port(), 100'000 + k, failure);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!link) {
      state.SkipWithError(("a newcomer was turned away: " + failure).c_str());
      break;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
    newcomers.push_back(std::move(link));
  }
  report_times(state, std::move(ms));
  state.counters["fill_s"] = fill_s;
  state.counters["crowd_turned_away"] = crowd_turned_away;
  state.counters["health_while_full"] = health;
  state.counters["health_of_40_beside_64_idle"] = health_beside_idle;
  state.counters["health_of_40_beside_128_half_requests"] = health_beside_partial;
  const char* labels[] = {"one IPv6 /48", "24 IPv4 /24s", "768 /48s of one IPv6 /32", "768 /24s of one IPv4 /16"};
  state.SetLabel(labels[crowd_kind]);
}
BENCHMARK(BM_RelayNewcomerBesideAFullCrowd)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// What the kernel holds for the TCP sockets of a namespace, sent and received: the sum of each
// socket's queued send memory and allocated receive memory as `ss` reports them.
uint64_t socket_memory_bytes(const std::string& netns) {
  const std::string text = output_in(netns, "ss -tmnH");
  uint64_t total = 0;
  const std::regex field(R"([(,](r|w)(\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it)
    total += std::stoull((*it)[2]);
  return total;
}

uint64_t tcp_memory_bytes() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string line;
  while (std::getline(sockstat, line)) {
    auto at = line.find(" mem ");
    if (line.starts_with("TCP:") && at != std::string::npos)
      return std::stoull(line.substr(at + 5)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return 0;
}

// Argument: 0 over HTTP, 1 over HTTPS.
void BM_RelaySlowReadersKernelMemory(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  constexpr size_t kReaders = 1000;
  constexpr size_t kEach = 6 * 1024 * 1024;  // past the kernel's own limit of a socket's send buffer
  CrowdNetwork net;
  if (!net.ok()) {
    state.SkipWithError(net.why().c_str());
    return;
  }
  marrowvane_test::TestCa ca({{10, 250, 0, 1}});
  std::vector<std::string> args{"--listen", "[::]:0", "--stun", "off", "--per-address", "100000", "--rate",
                                "1099511627776"};
  if (tls) args.insert(args.end(), {"--cert", ca.cert_file(), "--key", ca.key_file()});
  RelayProgram relay(net.relay(), args);
  if (!relay.port()) {
    state.SkipWithError("the relay did not start");
    return;
  }
  LinkOptions options;
  options.extra_ca_files = {ca.ca_file()};
  const auto url = fmt::format("{}://10.250.0.1:{}/", tls ? "https" : "http", relay.port());
  auto open = [&](size_t key) {
    auto link =
        marrowvane_bench::inside_namespace(net.crowd(), [&] { return RelayLink::open(url, seed(key), options); });
    return link && *link ? std::move(**link) : nullptr;
  };
  for (auto _ : state) {
    const uint64_t before = tcp_memory_bytes();
    std::vector<std::unique_ptr<RelayLink>> readers;
    std::vector<Key> keys;
    for (size_t i = 0; i < kReaders; ++i) {
      readers.push_back(open(i));
      if (!readers.back()) {
        state.SkipWithError("a reader could not connect");
        return;
      }
      keys.push_back(prove(seed(i), Challenge{}, {}).value().key);
    }
    auto sender = open(kReaders);
    if (!sender) {
      state.SkipWithError("the sender could not connect");
      return;
    }
    std::vector<uint8_t> packet(60 * 1024, 0xee);
    uint64_t most = 0, relay_most = 0;
    for (size_t sent = 0; sent < kEach; sent += packet.size()) {
      for (const auto& key : keys)
        if (!sender->send_packet(key, packet)) {
          state.SkipWithError("the sender's connection broke");
          return;
        }
      most = std::max(most, tcp_memory_bytes());
    }
    // What the relay took has left it for the readers' sockets once its sockets' memory holds
    // still.
    for (uint64_t last = 0, now = socket_memory_bytes(net.relay()); now != last;
         now = socket_memory_bytes(net.relay())) {
      last = now;
      relay_most = std::max(relay_most, now);
      most = std::max(most, tcp_memory_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The machine's figure counts the readers' receiving sockets too, which are on this machine.
    state.counters["tcp_mem_grew_MB"] = static_cast<double>(most - std::min(most, before)) / 1e6;
    state.counters["relay_sockets_MB"] = static_cast<double>(relay_most) / 1e6;
    state.counters["relay_rss_MB"] = static_cast<double>(marrowvane_test::resident_bytes(relay.pid())) / 1e6;
    // The relay closes each reader once a write to it has stalled for its write time; then what
    // its sockets held should be gone, the readers still open and not reading.
    const auto closing = Clock::now();
    for (auto until = closing + std::chrono::seconds(90); Clock::now() < until;) {
      auto stalled = metric(net.newcomer(), "10.251.0.2", "10.251.0.1", relay.port(), "stalled_closed_total");
      if (stalled && *stalled >= kReaders) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    state.counters["closed_after_s"] = std::chrono::duration<double>(Clock::now() - closing).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t after_close = tcp_memory_bytes();
    state.counters["relay_sockets_after_close_MB"] = static_cast<double>(socket_memory_bytes(net.relay())) / 1e6;
    state.counters["tcp_mem_after_close_grew_MB"] =
        static_cast<double>(after_close - std::min(after_close, before)) / 1e6;
    readers.clear();
    sender.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t all_closed = tcp_memory_bytes();
    state.counters["tcp_mem_after_readers_gone_grew_MB"] =
        static_cast<double>(all_closed - std::min(all_closed, before)) / 1e6;
  }
  state.SetLabel(tls ? "https" : "http");
}
BENCHMARK(BM_RelaySlowReadersKernelMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first flight of a TLS client: what a replaying attacker sends on each connection.
std::vector<uint8_t> recorded_client_hello() {
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  std::vector<uint8_t> hello;
  gnutls_transport_set_ptr(session, &hello);
  gnutls_transport_set_push_function(session, [](gnutls_transport_ptr_t to, const void* bytes, size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(to);
    out->insert(out->end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
    return static_cast<ssize_t>(size);
  });
  gnutls_transport_set_pull_function(session, [](gnutls_transport_ptr_t, void*, size_t) -> ssize_t {
    errno = EAGAIN;
    return -1;
  });
  (void)gnutls_handshake(session);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  return hello;
}

// Arguments: replayed hellos a second (0: none), and whether they come from one /24 (0), from
// all over a /10 (1), from the /64s of one IPv6 /48 (2) or from 4,000 /48s of one /32 (3).
void BM_RelayConnectBesideHelloFlood(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const int64_t spread = state.range(1);
  CrowdNetwork net;
  if (!net.ok()) {
    state.SkipWithError(net.why().c_str());
    return;
  }
  marrowvane_test::TestCa ca({{10, 251, 0, 1}});
  RelayProgram relay(net.relay(),
                     {"--listen", "[::]:0", "--stun", "off", "--cert", ca.cert_file(), "--key", ca.key_file()});
  if (!relay.port()) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const auto hello = recorded_client_hello();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> replayed{0};
  // A thread for each thousand a second: one connects about that fast.
  const int64_t threads = (rate + 999) / 1000;
  std::vector<std::thread> flood;
  for (int64_t t = 0; t < threads; ++t)
    flood.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 7));
      // Each replay stays open about a second, then makes room for the next.
      std::deque<int> open;
      auto next = Clock::now();
      const auto every = std::chrono::nanoseconds(1'000'000'000 * threads / rate);
      while (!stop) {
        std::string from;
        switch (spread) {
          case 0: from = fmt::format("10.64.7.{}", 1 + random() % 254); break;
          case 1: from = fmt::format("10.{}.{}.{}", 64 + random() % 64, random() % 256, 1 + random() % 254); break;
          case 2: from = fmt::format("fd00:aa:1:{:x}::1", random() % 65536); break;
          default: from = fmt::format("fd00:aa:{:x}::1", random() % 4000); break;
        }
        int fd = connect_from(net.crowd(), from, spread >= 2 ? "fd00:250::1" : "10.250.0.1", relay.port());
        if (fd >= 0) {
          (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
          open.push_back(fd);
          ++replayed;
        }
        while (open.size() > static_cast<size_t>(rate / threads)) {
          ::close(open.front());
          open.pop_front();
        }
        next += every;
        std::this_thread::sleep_until(next);
      }
      for (int fd : open) ::close(fd);
    });
  // The flood under way first.
  std::this_thread::sleep_for(std::chrono::seconds(rate ? 2 : 0));
  LinkOptions options;
  options.extra_ca_files = {ca.ca_file()};
  const auto url = fmt::format("https://10.251.0.1:{}/", relay.port());
  std::vector<double> ms;
  const auto started = Clock::now();
  const uint64_t replayed_before = replayed;
  size_t k = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto link = marrowvane_bench::inside_namespace(net.newcomer(),
                                                   [&] { return RelayLink::open(url, seed(++k), options); });
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (!link || !*link) {
      state.SkipWithError(link ? (*link).error().chain().c_str() : "no namespace");
      break;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  state.counters["replayed_per_s"] = static_cast<double>(replayed - replayed_before) / seconds;
  stop = true;
  for (auto& t : flood) t.join();
  report_times(state, std::move(ms));
  state.counters["listen_drops"] = static_cast<double>(listen_drops(net.relay()));
  const char* labels[] = {"from one /24", "from all over a /10", "from the /64s of one /48",
                          "from 4,000 /48s of one /32"};
  state.SetLabel(rate == 0 ? "alone" : labels[spread]);
}
BENCHMARK(BM_RelayConnectBesideHelloFlood)
    ->Args({0, 0})
    ->Args({1500, 0})
    ->Args({1500, 1})
    ->Args({1500, 2})
    ->Args({1500, 3})
    ->Args({4000, 1})
    ->Args({4000, 3})
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// Arguments: computers, how many connect at a time, and whether they come from one IPv6 /48, a
// /64 each (0), or from the addresses of one IPv4 /24 (1).
void BM_RelayOneSiteAtOnce(benchmark::State& state) {
  const size_t clients = static_cast<size_t>(state.range(0)), at_once = static_cast<size_t>(state.range(1));
  const bool v4 = state.range(2) != 0;
  allow_open_files();
  CrowdNetwork net;
  if (!net.ok()) {
    state.SkipWithError(net.why().c_str());
    return;
  }
  marrowvane_test::TestCa ca({kCrowdSideV4}, {kCrowdSideV6});
  RelayProgram relay(net.relay(),
                     {"--listen", "[::]:0", "--stun", "off", "--cert", ca.cert_file(), "--key", ca.key_file()});
  if (!relay.port()) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const std::string to = v4 ? "10.250.0.1" : "fd00:250::1";
  for (auto _ : state) {
    std::vector<std::unique_ptr<RelayLink>> links(clients);
    std::vector<double> ms(clients, 0);
    std::atomic<size_t> next{0};
    std::mutex failures_mutex;
    std::map<std::string, size_t> failures;
    std::vector<std::thread> workers;
    const auto started = Clock::now();
    for (size_t t = 0; t < at_once; ++t)
      workers.emplace_back([&] {
        marrowvane_bench::inside_namespace(net.crowd(), [&] {
          for (size_t i; (i = next++) < clients;) {
            const auto from = v4 ? fmt::format("10.64.7.{}", i % 254 + 1) : fmt::format("fd00:aa:1:{:x}::1", i);
            const auto start = Clock::now();
            std::string failure;
            links[i] = proven_over_tls_from(from, to, relay.port(), i, ca.ca_file(), failure);
            ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!links[i]) {
              std::lock_guard g(failures_mutex);
              ++failures[failure];
            }
          }
          return 0;
        });
      });
    for (auto& w : workers) w.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    const auto welcomed = static_cast<size_t>(std::count_if(links.begin(), links.end(), [](auto& l) { return !!l; }));
    state.counters["welcomed"] = static_cast<double>(welcomed);
    state.counters["clients"] = static_cast<double>(clients);
    report_times(state, ms);
    std::string label = fmt::format("{} of one {} at {} at once", clients, v4 ? "IPv4 /24" : "IPv6 /48", at_once);
    for (const auto& [why, count] : failures) label += fmt::format("; {}x {}", count, why);
    state.SetLabel(label);
  }
}
BENCHMARK(BM_RelayOneSiteAtOnce)
    ->Args({400, 300, 0})
    ->Args({1000, 500, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
