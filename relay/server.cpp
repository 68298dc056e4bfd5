#include "relay/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/threads.h"
#include "relay/server_state.h"
#include "relay/server_stream.h"
#include "transport/relay/stun.h"
#include "transport/transport.h"

namespace marrowvane_relay {

using marrowvane_core::Error;
using marrowvane_core::fail;
using marrowvane_core::Result;
using marrowvane_transport::SocketAddr;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "marrowvane_relay";

socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& out) {
  out = {};
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    std::memcpy(&s->sin6_addr, a.ip.data(), 16);
    s->sin6_scope_id = a.scope_id;
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in*>(&out);
  s->sin_family = AF_INET;
  s->sin_port = htons(a.port);
  std::memcpy(&s->sin_addr, a.ip.data(), 4);
  return sizeof *s;
}

SocketAddr from_sockaddr(const sockaddr_storage& in) {
  SocketAddr a;
  if (in.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
    a.v6 = true;
    std::memcpy(a.ip.data(), &s->sin6_addr, 16);
    a.port = ntohs(s->sin6_port);
    a.scope_id = s->sin6_scope_id;
    // A v4-mapped address is the IPv4 client it stands for.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.ip.data(), kMapped, 12) == 0) {
      SocketAddr v4 = SocketAddr::v4_addr({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
      return v4;
    }
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    std::memcpy(a.ip.data(), &s->sin_addr, 4);
    a.port = ntohs(s->sin_port);
  }
  return a;
}

Result<int> bind_socket(const SocketAddr& at, int type, uint16_t& bound_port) {
  sockaddr_storage sa;
  socklen_t len = to_sockaddr(at, sa);
  int fd = ::socket(sa.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Room for the connections that arrive while the loop is busy: one it has no room for costs its
  // client a retransmission a second later. The kernel holds it to its own limit.
  constexpr int kBacklog = 4096;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || (type == SOCK_STREAM && ::listen(fd, kBacklog) != 0)) {
    auto e = Error::from_errno(errno);
    ::close(fd);
    return fail(e.context(fmt::format("cannot listen on {}", at.to_string())));
  }
  len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound_port = from_sockaddr(sa).port;
  return fd;
}

// Counts a thread in; the matching `thread_done` counts it out.
void thread_started(RelayServer::State& s) {
  std::lock_guard g(s.threads_mutex);
  ++s.threads;
}
void thread_done(RelayServer::State& s) {
  std::lock_guard g(s.threads_mutex);
  if (--s.threads == 0) s.threads_done.notify_all();
}

// A log line that may repeat many times a second under attack: written at most once in a
// while, with the count of those left out since.
class SparseLog {
 public:
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    auto now = Clock::now();
    if (written_ && now - last_ < kEvery) {
      ++skipped_;
      return;
    }
    auto text = fmt::format(f, std::forward<Args>(args)...);
    if (skipped_) text += fmt::format(" ({} more like it since the last)", skipped_);
    marrowvane_core::log::warn(kTarget, "{}", text);
    written_ = true;
    last_ = now;
    skipped_ = 0;
  }

 private:
  static constexpr auto kEvery = std::chrono::seconds(10);
  bool written_ = false;
  Clock::time_point last_{};
  uint64_t skipped_ = 0;
};

// Threads for TLS handshakes at most.
constexpr unsigned kMostHandshakeThreads = 4;
// Handshake steps running at once on each of those threads: one, so that a newcomer's next step
// waits behind no more than the one under way (a handshake waiting for its client holds none).
constexpr size_t kHandshakesPerThread = 1;
// Connections waiting for their handshake before a newcomer takes one's turn.
constexpr size_t kMostWaitingHandshakes = 1024;
// How much less favoured than the loop the handshake threads run, in nice steps.
constexpr int kHandshakeNice = 5;

// Half the cores, the other half left to the loop and the machine's other work.
unsigned handshake_threads() {
  return std::clamp(std::thread::hardware_concurrency() / 2, 1u, kMostHandshakeThreads);
}

asio::awaitable<void> accept_loop(RelayServer::State& s) {
  SparseLog accept_failures, full, made_room;
  asio::steady_timer pause(s.loop);
  while (!s.stopping) {
    asio::error_code ec;
    asio::ip::tcp::endpoint from;
    auto socket = co_await s.acceptor->async_accept(from, asio::redirect_error(asio::use_awaitable, ec));
    if (s.stopping) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      // Out of descriptors or memory: wait a little rather than spin.
      accept_failures.warn("accepting failed: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    ++s.counters.connections;
    // Half of it: the kernel doubles what it is given, for its own bookkeeping.
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(s.send_buffer / 2)), ec);
    sockaddr_storage storage{};
    std::memcpy(&storage, from.data(), std::min<size_t>(from.size(), sizeof storage));
    auto peer = from_sockaddr(storage);
    auto ranges = address_ranges(peer);
    auto verdict = s.admission.decide(ranges);
    using Kind = Admission::Verdict::Kind;
    if (verdict.kind == Kind::BlockFull) {
      socket.close(ec);
      ++s.counters.refused;
      continue;
    }
    if (verdict.kind == Kind::Full) {
      ++s.counters.over_capacity;
      ++s.counters.refused;
      full.warn("the relay is full ({} connections); turning new ones away", s.open.size());
      refuse_connection(s, std::move(socket));
      continue;
    }
    if (verdict.cut) {
      ++s.counters.over_capacity;
      s.admission.closed(*verdict.cut);
      if (auto it = s.open.find(*verdict.cut); it != s.open.end()) {
        auto connection = it->second;
        s.open.erase(it);
        cut_connection(*connection);
      }
      if (verdict.cut_proven) {
        ++s.counters.cut_for_room;
        made_room.warn("the relay is full: closed a client of {} ({} connections there) to take one from {}",
                       verdict.cut_range, s.admission.held(verdict.cut_range), verdict.for_range);
      }
    }
    serve_connection(s, std::move(socket), std::move(ranges), peer.to_string());
  }
}

// Ends everything on the loop so that its run returns: the acceptor, then every connection.
void stop_loop(RelayServer::State& s) {
  asio::error_code ec;
  s.acceptor->close(ec);
  for (auto& [id, connection] : s.open) end_connection(*connection);
  for (auto& [id, refusal] : s.refusals) refusal.stream->close();
}

// Lets the server use every descriptor the system allows it, and keeps its client limit well
// under that, with room for the refusals and its own sockets.
size_t client_limit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  size_t most = static_cast<size_t>(limit.rlim_cur) * 3 / 4;
  if (most >= wanted) return wanted;
  marrowvane_core::log::warn(kTarget, "only {} open files are allowed: serving at most {} connections, not {}",
                             limit.rlim_cur, most, wanted);
  return std::max<size_t>(most, 1);
}

// The send buffer of every accepted socket: an even share of the queues' budget, so that however
// many clients stop reading, the kernel holds for them no more than the relay does (left to
// itself it lets each socket's buffer grow to 4 MiB, and past its pressure mark every TCP socket
// on the machine is held back). At least enough to keep a relayed stream flowing, and no more
// than one client's queue.
size_t send_buffer(const ServerOptions& o) {
  constexpr size_t kLeast = 64 * 1024;
  return std::clamp(o.queue_total / o.max_clients, kLeast, std::max(o.queue_bytes, kLeast));
}

// A quarter of the machine's memory: the most all queues may hold by default.
size_t memory_share() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) / 4 * static_cast<size_t>(page);
}

void stun_loop(std::shared_ptr<RelayServer::State> s) {
  std::array<uint8_t, 1500> buffer;
  while (!s->stopping) {
    pollfd p{s->stun_fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(s->stun_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::span<const uint8_t> request(buffer.data(), static_cast<size_t>(n));
    auto id = marrowvane_transport::relay::read_stun_binding_request(request);
    if (!id) {
      ++s->counters.stun_ignored;
      continue;
    }
    auto answer = marrowvane_transport::relay::stun_binding_response(*id, from_sockaddr(from));
    // Never more bytes out than in: a forged sender gains nothing by asking.
    if (answer.size() > request.size()) {
      ++s->counters.stun_ignored;
      continue;
    }
    ::sendto(s->stun_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    ++s->counters.stun_answers;
  }
  thread_done(*s);
}

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::start(ServerOptions options) {
  auto at = SocketAddr::parse(options.listen);
  if (!at) return fail(at.error().context(fmt::format("cannot listen on {}", options.listen)));
  if (options.path.empty() || options.path.front() != '/') return fail("the relay path starts with /");
  if (options.cert.empty() != options.key.empty()) return fail("TLS needs both --cert and --key");
  if (options.rate == 0 || options.queue == 0 || options.queue_bytes == 0 || options.max_clients == 0 ||
      options.write_time <= std::chrono::milliseconds(0) || options.per_address == 0 || options.dns_rate == 0 ||
      options.queue_total == 0 ||
      options.idle_time <= std::chrono::milliseconds(0))
    return fail("limits must be above zero");
  if (options.dns_port && options.zone.empty()) return fail("DNS answers need a zone (--zone)");
  auto s = std::make_shared<State>();
  if (!options.cert.empty()) {
    auto creds = marrowvane_transport::relay::ServerCredentials::load(options.cert, options.key);
    if (!creds) return fail(creds.error());
    s->tls = *creds;
  }
  auto listen_fd = bind_socket(*at, SOCK_STREAM, s->port);
  if (!listen_fd) return fail(listen_fd.error());
  s->listen_fd = *listen_fd;
  if (options.stun_port) {
    SocketAddr udp = *at;
    udp.port = *options.stun_port;
    auto stun_fd = bind_socket(udp, SOCK_DGRAM, s->stun_port);
    if (!stun_fd) {
      ::close(s->listen_fd);
      return fail(stun_fd.error().context("cannot answer STUN"));
    }
    s->stun_fd = *stun_fd;
  }
  if (options.dns_port) {
    SocketAddr udp = *at;
    udp.port = *options.dns_port;
    auto dns_fd = bind_socket(udp, SOCK_DGRAM, s->dns_port);
    if (!dns_fd) {
      ::close(s->listen_fd);
      if (s->stun_fd >= 0) ::close(s->stun_fd);
      return fail(dns_fd.error().context("cannot answer DNS"));
    }
    s->dns_fd = *dns_fd;
  }
  // Names compare without case and without a final dot.
  while (!options.zone.empty() && options.zone.back() == '.') options.zone.pop_back();
  for (char& c : options.zone)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  options.max_clients = client_limit(options.max_clients);
  options.queue_total = std::min(options.queue_total, memory_share());
  s->admission = Admission(options.max_clients, options.per_address);
  s->budget.emplace(options.queue_total);
  s->send_buffer = send_buffer(options);
  s->options = std::move(options);
  asio::error_code ec;
  s->acceptor = std::make_unique<asio::ip::tcp::acceptor>(s->loop);
  s->acceptor->assign(at->v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), s->listen_fd, ec);
  if (ec) {
    ::close(s->listen_fd);
    if (s->stun_fd >= 0) ::close(s->stun_fd);
    if (s->dns_fd >= 0) ::close(s->dns_fd);
    return fail(Error(ec.message()).context(fmt::format("cannot listen on {}", s->options.listen)));
  }
  if (s->tls) s->turns.emplace(handshake_threads() * kHandshakesPerThread, kMostWaitingHandshakes);
  asio::co_spawn(s->loop, accept_loop(*s), asio::detached);
  // The loop's thread ends once every connection has: the destructor joins it before the state
  // it points to may go.
  s->loop_thread = marrowvane_core::threads::spawn("relay-loop", [state = s.get()] { state->loop.run(); });
  if (s->tls) {
    // Where the loop and handshakes both want a core, forwarding goes first: the handshake threads
    // run a little less favoured (Linux gives each thread its own nice value).
    const unsigned threads = handshake_threads();
    for (unsigned i = 0; i < threads; ++i) {
      auto& h = *s->handshakes.emplace_back(std::make_unique<State::Handshakes>());
      h.thread = marrowvane_core::threads::spawn("relay-handshakes", [context = &h.context] {
        const auto self = static_cast<id_t>(::gettid());
        ::setpriority(PRIO_PROCESS, self, ::getpriority(PRIO_PROCESS, self) + kHandshakeNice);
        context->run();
      });
    }
  }
  if (s->stun_fd >= 0) {
    thread_started(*s);
    std::thread(stun_loop, s).detach();
  }
  if (s->dns_fd >= 0) {
    thread_started(*s);
    std::thread([s] {
      dns_loop(s);
      thread_done(*s);
    }).detach();
  }
  return std::unique_ptr<RelayServer>(new RelayServer(s));
}

RelayServer::~RelayServer() {
  auto& s = *state_;
  s.stopping = true;
  asio::post(s.loop, [&s] { stop_loop(s); });
  s.loop_thread.join();
  // No handshake is left: each belonged to a connection, and those have ended.
  for (auto& h : s.handshakes) {
    h->work.reset();
    h->thread.join();
  }
  std::unique_lock g(s.threads_mutex);
  s.threads_done.wait(g, [&] { return s.threads == 0; });
  g.unlock();
  if (s.stun_fd >= 0) ::close(s.stun_fd);
  if (s.dns_fd >= 0) ::close(s.dns_fd);
}

uint16_t RelayServer::port() const { return state_->port; }
uint16_t RelayServer::stun_port() const { return state_->stun_port; }
uint16_t RelayServer::dns_port() const { return state_->dns_port; }

Metrics RelayServer::metrics() const { return metrics_of(*state_); }

Metrics metrics_of(RelayServer::State& s) {
  auto& c = s.counters;
  Metrics m;
  {
    std::lock_guard g(s.records_mutex);
    m.records = s.records.size();
  }
  m.clients = c.clients;
  m.connections = c.connections;
  m.over_capacity = c.over_capacity;
  m.stalled_closed = c.stalled_closed;
  m.refused = c.refused;
  m.replaced = c.replaced;
  m.packets_forwarded = c.packets_forwarded;
  m.bytes_forwarded = c.bytes_forwarded;
  m.dropped_queue_full = c.dropped_queue_full;
  m.dropped_budget = s.budget ? s.budget->shed_frames() + c.dropped_budget : 0;
  m.queued_bytes = s.budget ? s.budget->used() : 0;
  m.queue_budget = s.options.queue_total;
  m.cut_for_room = c.cut_for_room;
  m.dropped_rate = c.dropped_rate;
  m.throttle_notices = c.throttle_notices;
  m.idle_closed = c.idle_closed;
  m.peer_gone = c.peer_gone;
  m.stun_answers = c.stun_answers;
  m.stun_ignored = c.stun_ignored;
  m.records_refused = c.records_refused;
  m.dns_answers = c.dns_answers;
  m.dns_limited = c.dns_limited;
  return m;
}

std::string metrics_text(const Metrics& m) {
  std::string out;
  auto add = [&](std::string_view name, std::string_view type, uint64_t value) {
    out += fmt::format("# TYPE marrowvane_relay_{} {}\nmarrowvane_relay_{} {}\n", name, type, name, value);
  };
  add("clients", "gauge", m.clients);
  add("connections_total", "counter", m.connections);
  add("refused_total", "counter", m.refused);
  add("over_capacity_total", "counter", m.over_capacity);
  add("replaced_total", "counter", m.replaced);
  add("packets_forwarded_total", "counter", m.packets_forwarded);
  add("bytes_forwarded_total", "counter", m.bytes_forwarded);
  add("dropped_queue_full_total", "counter", m.dropped_queue_full);
  add("dropped_budget_total", "counter", m.dropped_budget);
  add("queued_bytes", "gauge", m.queued_bytes);
  add("queue_budget_bytes", "gauge", m.queue_budget);
  add("cut_for_room_total", "counter", m.cut_for_room);
  add("dropped_rate_total", "counter", m.dropped_rate);
  add("throttle_notices_total", "counter", m.throttle_notices);
  add("idle_closed_total", "counter", m.idle_closed);
  add("stalled_closed_total", "counter", m.stalled_closed);
  add("peer_gone_total", "counter", m.peer_gone);
  add("stun_answers_total", "counter", m.stun_answers);
  add("stun_ignored_total", "counter", m.stun_ignored);
  add("records", "gauge", m.records);
  add("records_refused_total", "counter", m.records_refused);
  add("dns_answers_total", "counter", m.dns_answers);
  add("dns_limited_total", "counter", m.dns_limited);
  return out;
}

}  // namespace marrowvane_relay
