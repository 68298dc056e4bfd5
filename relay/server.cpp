#include "relay/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "relay/server_state.h"
#include "transport/relay/stun.h"
#include "transport/transport.h"

namespace marrowvane_relay {

using marrowvane_core::Error;
using marrowvane_core::fail;
using marrowvane_core::Result;
using marrowvane_transport::SocketAddr;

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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 256) != 0)) {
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

std::string ip_text(const SocketAddr& a) {
  auto text = a.to_string();
  return text.substr(0, text.rfind(':'));
}

void accept_loop(std::shared_ptr<RelayServer::State> s) {
  while (!s->stopping) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (s->stopping) break;
      // Out of descriptors or memory: wait a little rather than spin.
      marrowvane_core::log::warn(kTarget, "accepting failed: {}", Error::from_errno(errno).message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++s->counters.connections;
    auto peer = from_sockaddr(from);
    auto ip = ip_text(peer);
    {
      std::lock_guard g(s->addresses_mutex);
      auto& count = s->per_address[ip];
      if (count >= s->options.per_address) {
        ::close(fd);
        ++s->counters.refused;
        continue;
      }
      ++count;
    }
    thread_started(*s);
    std::thread([s, fd, ip, text = peer.to_string()] {
      serve_connection(s, fd, text);
      {
        std::lock_guard g(s->addresses_mutex);
        if (--s->per_address[ip] == 0) s->per_address.erase(ip);
      }
      thread_done(*s);
    }).detach();
  }
  thread_done(*s);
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
  if (options.rate == 0 || options.queue == 0 || options.per_address == 0 || options.dns_rate == 0 ||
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
  s->options = std::move(options);
  thread_started(*s);
  std::thread(accept_loop, s).detach();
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
  ::shutdown(s.listen_fd, SHUT_RDWR);
  {
    std::lock_guard g(s.clients_mutex);
    for (auto& [id, stream] : s.open) stream->shut();
    for (auto& [key, client] : s.clients) client->end();
  }
  std::unique_lock g(s.threads_mutex);
  s.threads_done.wait(g, [&] { return s.threads == 0; });
  g.unlock();
  ::close(s.listen_fd);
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
    std::lock_guard g(s.clients_mutex);
    m.clients = s.clients.size();
    m.records = s.records.size();
  }
  m.connections = c.connections;
  m.refused = c.refused;
  m.replaced = c.replaced;
  m.packets_forwarded = c.packets_forwarded;
  m.bytes_forwarded = c.bytes_forwarded;
  m.dropped_queue_full = c.dropped_queue_full;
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
  add("replaced_total", "counter", m.replaced);
  add("packets_forwarded_total", "counter", m.packets_forwarded);
  add("bytes_forwarded_total", "counter", m.bytes_forwarded);
  add("dropped_queue_full_total", "counter", m.dropped_queue_full);
  add("dropped_rate_total", "counter", m.dropped_rate);
  add("throttle_notices_total", "counter", m.throttle_notices);
  add("idle_closed_total", "counter", m.idle_closed);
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
