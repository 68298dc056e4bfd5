// The discovery loop: where announcements go, the socket, and the loop that announces and
// listens. It runs on a thread of its own with plain blocking-capable sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/cable/tethers.h"
#include "core/discovery.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace marrowvane_core::discovery {

namespace {

constexpr std::string_view kNetTarget = "marrowvane_core::net";
constexpr std::string_view kTarget = "marrowvane_core::discovery";
// Per the recvfrom rules for UDP, bytes of a longer datagram beyond this are discarded, and the
// truncated text is then read like any other.
constexpr size_t kReceiveBytes = 2048;
// How long one wait may last before the loop looks at its stop request again.
constexpr int kStopCheckMs = 100;

using Clock = std::chrono::steady_clock;

uint32_t as_u32(const wake::Ipv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

net::SocketAddr v4_target(uint32_t a, uint16_t port) {
  net::SocketAddr s;
  s.ip = net::IpAddr::v4({uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)});
  s.port = port;
  return s;
}

// Copies the first four address bytes and sets the port in network order.
sockaddr_in to_sockaddr(const net::SocketAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  std::memcpy(&sa.sin_addr, a.ip.bytes.data(), 4);
  return sa;
}

// Waits for the socket to become ready for `events`, until `until` or a stop request.
// Gives true when it is ready.
bool wait_for(int fd, short events, Clock::time_point until, const std::stop_token& stop) {
  // Polls in slices of at most kStopCheckMs, so a stop request is noticed within about 100 ms even
  // when until is far off or is time_point::max().
  for (;;) {
    if (stop.stop_requested()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
    if (n > 0) return true;
    // EINTR and a poll timeout both loop back to check the stop and the time left. Any other poll
    // error gives false.
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends the same bytes to each target in turn. EINTR retries at once. EAGAIN or EWOULDBLOCK waits
// for the socket to become writable. Any other error is logged at debug level and the loop moves
// on to the next target.
void send_to_all(int fd, const std::string& bytes, const std::vector<net::SocketAddr>& to,
                 const std::stop_token& stop) {
  for (const auto& target : to) {
    const sockaddr_in sa = to_sockaddr(target);
    for (;;) {
      ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      if (n >= 0) break;
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Not ready to send: wait until it is, however long, unless the loop is stopping.
        if (wait_for(fd, POLLOUT, Clock::time_point::max(), stop)) continue;
        // A stop during the wait ends the whole send, so the targets after this one are skipped.
        return;
      }
      log::debug(kNetTarget, "discovery broadcast to {} failed: {}", target.to_string(), std::strerror(err));
      break;
    }
  }
}

}  // namespace

std::vector<LinkInfo> links(const std::vector<interfaces::Interface>& list) {
  std::vector<LinkInfo> out;
  out.reserve(list.size());
  // up is only set when the interface is both up and running.
  for (const auto& i : list) out.push_back({i.ipv4, i.up && i.running, i.loopback, i.broadcast});
  return out;
}

std::vector<net::SocketAddr> targets(const std::vector<LinkInfo>& links, uint16_t port) {
  std::set<uint32_t> found;
  for (const auto& l : links) {
    if (!l.up || l.loopback || !l.broadcast) continue;
    for (const auto& n : l.ipv4)
      if (auto b = interfaces::directed_broadcast(n)) found.insert(as_u32(*b));
  }
  if (found.empty()) found.insert(0xFFFFFFFFu);
  std::vector<net::SocketAddr> out;
  for (uint32_t a : found) out.push_back(v4_target(a, port));
  return out;
}

void refresh_targets(std::vector<net::SocketAddr>& current, const interfaces::Source& source, uint16_t port) {
  auto list = source();
  // A failed listing returns before the tethers are noted, so the tether notes also keep their
  // last state.
  if (!list) return;
  cable::note(cable::Tethers::of(*list));
  auto fresh = targets(links(*list), port);
  // Logs only when the list actually changed, so periodic refreshes stay quiet.
  if (fresh == current) return;
  std::string text;
  for (const auto& t : fresh) {
    if (!text.empty()) text += ", ";
    text += t.ip.to_string();
  }
  log::info(kTarget, "announcing on {}", text);
  current = std::move(fresh);
}

Result<int> bind_discovery_socket(uint16_t port) {
  // UniqueFd closes the socket on each early return below. release() hands the descriptor to the
  // caller only on success.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(Error::from_errno(errno));
  const int one = 1;
  for (int opt : {SO_REUSEADDR, SO_REUSEPORT, SO_BROADCAST})
    if (::setsockopt(fd.get(), SOL_SOCKET, opt, &one, sizeof one) != 0) return fail(Error::from_errno(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The socket is non-blocking, so sendto and recvfrom never block. Waits go through poll, which
  // lets the loop watch its stop token.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::from_errno(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return fail(Error::from_errno(errno).context(fmt::format("binding discovery socket on udp/{}", port)));
  return fd.release();
}

Status run(const RunOptions& o, std::stop_token stop) {
  auto bound = bind_discovery_socket(o.discovery_port);
  if (!bound) return fail(std::move(bound.error()));
  UniqueFd fd(*bound);
  // The id is read once per run and used in every announcement and sighting check. The name and
  // version are read afresh on each announce.
  const std::string own_id = o.own().id;
  std::vector<net::SocketAddr> to;
  refresh_targets(to, o.interfaces, o.discovery_port);
  auto refreshed = Clock::now();
  // due starts at now, so the first pass of the loop announces at once.
  auto due = Clock::now();
  std::array<char, kReceiveBytes> buffer{};
  // Alternates which of two ready sources is served first, so neither starves the other.
  bool announce_first = true;

  auto announce = [&] {
    // The next time is set before sending, so the pace counts from the start of this announcement,
    // however long the sends take.
    due = Clock::now() + o.pace;
    // Between network changes, the interfaces are re-listed at most once per refresh_every, and
    // only when an announcement goes out.
    if (Clock::now() - refreshed >= o.refresh_every) {
      refresh_targets(to, o.interfaces, o.discovery_port);
      refreshed = Clock::now();
    }
    const Own own = o.own();
    send_to_all(fd.get(), announcement(own_id, own.name, o.endpoint_port, own.app_version), to, stop);
  };
  // Gives false when the receiver has gone.
  auto receive = [&]() -> bool {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed read or a non-IPv4 sender is ignored, and the loop goes on.
    if (n < 0 || from.sin_family != AF_INET) return true;
    net::SocketAddr source;
    std::array<uint8_t, 4> ip{};
    std::memcpy(ip.data(), &from.sin_addr, 4);
    source.ip = net::IpAddr::v4(ip);
    source.port = ntohs(from.sin_port);
    auto d = sighting(std::string_view(buffer.data(), static_cast<size_t>(n)), source, own_id);
    if (!d) return true;
    // deliver returning false means the receiver has gone, which ends run with success.
    return o.deliver(std::move(*d));
  };

  // A snapshot of the change counter. Any later difference triggers a refresh and an immediate
  // announcement.
  uint64_t changes_seen = o.network_changes ? o.network_changes->load() : 0;
  while (!stop.stop_requested()) {
    if (o.network_changes && o.network_changes->load() != changes_seen) {
      changes_seen = o.network_changes->load();
      refresh_targets(to, o.interfaces, o.discovery_port);
      refreshed = Clock::now();
      due = Clock::now();
    }
    const bool is_due = Clock::now() >= due;
    pollfd p{fd.get(), POLLIN, 0};
    int wait_ms = 0;
    if (!is_due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      // The extra millisecond makes up for duration_cast truncating. For example, 37.6 ms left
      // becomes 37, and the wait is 38, so the loop does not wake just before due. The wait is
      // capped at kStopCheckMs.
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, kStopCheckMs));
    }
    int n = ::poll(&p, 1, wait_ms);
    const bool readable = n > 0 && (p.revents & POLLIN);
    const bool now_due = Clock::now() >= due;
    // When both a datagram and an announcement are ready, the order flips on every such pass.
    if (readable && now_due) {
      announce_first = !announce_first;
      if (announce_first) {
        announce();
        if (!receive()) return {};
      } else {
        if (!receive()) return {};
        announce();
      }
    } else if (readable) {
      if (!receive()) return {};
    } else if (now_due) {
      announce();
    }
  }
  return {};
}

// Only a failed run repeats. A success, whether the receiver has gone or a stop was asked, ends
// the loop.
void run_forever(const RunOptions& o, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto r = run(o, stop);
    if (r) return;
    log::warn(kNetTarget, "discovery stopped: {:#}; retrying", r.error());
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends only when retry_after has passed or the stop
    // is requested. The local mutex and condition variable exist only to give a sleep that a stop
    // can interrupt.
    cv.wait_for(lock, stop, o.retry_after, [] { return false; });
  }
}

}  // namespace marrowvane_core::discovery
