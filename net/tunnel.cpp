/*
 * Carries TCP through a peer connection in both directions. On the lending side, open_tunnel reads
 * a framed TunnelRequest and weighs it against internet sharing and the open ports. It then
 * reaches a loopback port or a resolved host by racing staggered connects, answers with a
 * TunnelReply, and copies bytes both ways until a copy ends or lending_check finds the lending
 * withdrawn. On the opening side, Net::tunnel sends the stream header and request in one write,
 * waits for the reply, and wraps the stream as a Pipe. Net keeps per-peer tunnel counts and
 * per-port visit counts, and the reach steps go through replaceable ReachHooks.
 */
#include "net/tunnel.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "net/frame_reader.h"
#include "net/framing.h"
#include "net/streams.h"

namespace marrowvane_net {

using asio::ip::tcp;
using marrowvane_transport::Connection;

// Owns one socket. It is made with make_shared and passed by shared pointer, so a pending connect
// and both copy directions can keep it alive.
class TcpStream {
 public:
  explicit TcpStream(asio::any_io_executor ex) : socket(std::move(ex)) {}
  tcp::socket socket;
};

namespace {

// Bounds both the lending side's wait for the request frame and the opening side's whole open,
// reply included.
constexpr auto kRequestWait = std::chrono::seconds(20);
// Reads from the stream take up to this much of what arrived at once, and one write to TCP
// gathers up to kStreamGather of what is there: fewer, larger writes.
constexpr size_t kStreamRead = 1'048'576;
constexpr size_t kStreamGather = 1'048'576;
// One read from TCP: a fast sender's socket holds more than 64 KiB at a time, and each read
// becomes one buffer on the stream.
constexpr size_t kTcpRead = 262'144;

// Gives the address's unmapped form when it has one, otherwise the address unchanged, so that the
// checks below test IPv4 ranges on it.
IpAddr unmapped(const IpAddr& ip) { return ip.unmapped().value_or(ip); }

bool is_loopback_or_unspecified(const IpAddr& raw) {
  IpAddr ip = unmapped(raw);
  if (ip.family == IpAddr::Family::V4) return ip.bytes[0] == 127 || (ip.bytes[0] | ip.bytes[1] | ip.bytes[2] | ip.bytes[3]) == 0;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return ip.bytes == one || ip.bytes == std::array<uint8_t, 16>{};
}

// The IPv6 endpoint carries the scope id, which a link-local address needs to pick its interface.
tcp::endpoint endpoint_of(const SocketAddr& a) {
  if (a.ip.family == IpAddr::Family::V4) {
    asio::ip::address_v4::bytes_type b{a.ip.bytes[0], a.ip.bytes[1], a.ip.bytes[2], a.ip.bytes[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.bytes.begin(), a.ip.bytes.end(), b.begin());
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

// Null, or any family other than IPv4 and IPv6, gives nothing; read_own_addresses relies on this
// to skip interface entries that carry no IP address.
std::optional<IpAddr> ip_of_sockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddr::v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return unmapped(IpAddr::v6(b));
  }
  return std::nullopt;
}

// Cancellation, such as when connect_within's deadline fires, is reported as an interruption
// rather than as a connect error.
asio::awaitable<Status> connect_op(std::shared_ptr<TcpStream> s, tcp::endpoint ep) {
  std::error_code ec;
  co_await s->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) co_return fail(async::interrupted_error());
  if (ec) co_return fail(Error::from_code(ec));
  co_return Status{};
}

// One TCP connection to the address, until the deadline.
asio::awaitable<Reached> connect_within(SocketAddr addr, clock::Instant deadline, std::string label) {
  auto stream = std::make_shared<TcpStream>(co_await asio::this_coro::executor);
  auto connect = async::timeout_at(deadline, connect_op(stream, endpoint_of(addr)));
  auto done = co_await std::move(connect);
  // An empty result means the deadline came first. A failed status is sorted by its OS error into
  // refused, timed out or other.
  if (!done) co_return ReachFailure{TunnelFailure::Timeout, fmt::format("{} did not answer in time.", label)};
  if (!*done) {
    int err = done->error().os_error();
    auto kind = err == ECONNREFUSED ? TunnelFailure::Refused
                : err == ETIMEDOUT  ? TunnelFailure::Timeout
                                    : TunnelFailure::Other;
    co_return ReachFailure{kind, fmt::format("{} could not be reached: {}", label, done->error().message())};
  }
  std::error_code ignored;
  // Turns off the Nagle delay on the tunnel's socket; a failure to set it is ignored.
  stream->socket.set_option(tcp::no_delay(true), ignored);
  co_return Reached(stream);
}

// A connection that is made, or refused, within the connect call and a look without waiting:
// what loopback mostly does. Nothing when it is still under way.
std::optional<Reached> connect_at_once(asio::any_io_executor ex, SocketAddr addr, std::string label) {
  auto stream = std::make_shared<TcpStream>(std::move(ex));
  auto ep = endpoint_of(addr);
  std::error_code ec;
  stream->socket.open(ep.protocol(), ec);
  if (!ec) stream->socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  int fd = stream->socket.native_handle();
  int err = 0;
  // A non-blocking connect to loopback often completes, or is refused, inside the call itself.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    err = errno;
    // Still under way: a zero-timeout poll shows whether it has finished already. If not, nothing
    // is returned, the socket closes with stream, and race_attempts gets the address.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1) return std::nullopt;
      socklen_t len = sizeof err;
      // SO_ERROR holds the finished connect's outcome, which is zero on success.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::nullopt;
    } else if (err == EINTR || err == EAGAIN) {
      return std::nullopt;
    }
  }
  // Any other errno, or a nonzero SO_ERROR, is a finished failure, sorted the same way as in
  // connect_within.
  if (err != 0) {
    auto kind = err == ECONNREFUSED ? TunnelFailure::Refused : err == ETIMEDOUT ? TunnelFailure::Timeout : TunnelFailure::Other;
    return Reached(ReachFailure{kind, fmt::format("{} could not be reached: {}", label, Error::from_errno(err).message())});
  }
  stream->socket.set_option(tcp::no_delay(true), ec);
  return Reached(stream);
}

// Runs the resolver's blocking resolve inside async::blocking on its own io_context. Results keep
// the resolver's order, and IPv6 results are unmapped and keep their scope id.
asio::awaitable<Result<std::vector<SocketAddr>>> system_resolve(std::string host, uint16_t port) {
  auto lookup = async::blocking([host, port]() -> Result<std::vector<SocketAddr>> {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(Error::from_code(ec));
    std::vector<SocketAddr> out;
    for (auto& r : results) {
      auto a = r.endpoint().address();
      SocketAddr s;
      s.port = r.endpoint().port();
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        s.ip = IpAddr::v4({b[0], b[1], b[2], b[3]});
      } else {
        auto b = a.to_v6().to_bytes();
        std::array<uint8_t, 16> c;
        std::copy(b.begin(), b.end(), c.begin());
        s.ip = unmapped(IpAddr::v6(c));
        s.scope_id = a.to_v6().scope_id();
      }
      out.push_back(s);
    }
    return out;
  });
  co_return co_await std::move(lookup);
}

}  // namespace

// Only a peer's first open tunnel emits. The lock guard is a temporary released at the end of the
// full expression, so emit runs unlocked.
void Net::tunnel_opened(const std::string& id) {
  bool first = ++(*tunnels_.lock())[id] == 1;
  if (first) emit(NetEvent::TunnelsChanged{id, true});
}

// Decrements the peer's count; only reaching zero erases it and emits, after the lock is released.
// A close for a peer with no count does nothing.
void Net::tunnel_closed(const std::string& id) {
  bool last = false;
  {
    auto tunnels = tunnels_.lock();
    auto it = tunnels->find(id);
    if (it != tunnels->end() && --it->second == 0) {
      tunnels->erase(it);
      last = true;
    }
  }
  if (last) emit(NetEvent::TunnelsChanged{id, false});
}

// Counts a peer's open visits per local port; no event is emitted.
void Net::visit_opened(uint16_t port, const std::string& id) { ++(*visits_.lock())[port][id]; }

// Undoes visit_opened, erasing emptied entries so that visits() lists only live port and peer
// pairs. Unknown ports or peers are ignored.
void Net::visit_closed(uint16_t port, const std::string& id) {
  auto visits = visits_.lock();
  auto at = visits->find(port);
  if (at == visits->end()) return;
  auto it = at->second.find(id);
  if (it == at->second.end() || --it->second > 0) return;
  at->second.erase(it);
  if (at->second.empty()) visits->erase(at);
}

std::map<std::string, uint64_t> Net::tunnels() const { return *tunnels_.lock(); }

std::map<uint16_t, std::map<std::string, uint64_t>> Net::visits() const { return *visits_.lock(); }

std::optional<std::string> Net::relay() const { return *relay_.lock(); }

void Net::set_relay(std::optional<std::string> url) { *relay_.lock() = std::move(url); }

TunnelDecision weigh(const TunnelRequest& request, bool shares_internet, const std::set<uint16_t>& open_ports,
                     const std::string& name) {
  TunnelDecision d;
  if (auto problem = request.problem()) {
    d.failure = TunnelFailure::Other;
    d.reason = *problem;
    return d;
  }
  auto literal = IpAddr::parse(request.host);
  bool here = request.is_for_receiver() || (literal && is_loopback_or_unspecified(*literal));
  if (here) {
    if (open_ports.contains(request.port)) return {TunnelDecision::Kind::Local, request.host, request.port, {}, {}};
    d.failure = TunnelFailure::NotAllowed;
    d.reason = fmt::format(
        "Port {} on {} is not open to other computers; it can be opened under Settings \u2192 Port forwards",
        request.port, name);
    return d;
  }
  if (shares_internet) return {TunnelDecision::Kind::Remote, request.host, request.port, {}, {}};
  d.failure = TunnelFailure::NotAllowed;
  d.reason = fmt::format("Internet sharing is switched off on {}.", name);
  return d;
}

bool refused_here(const IpAddr& raw, const std::vector<IpAddr>& own) {
  IpAddr ip = unmapped(raw);
  const auto& b = ip.bytes;
  if (ip.family == IpAddr::Family::V4) {
    if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] & 0xF0) == 224) return true;
    if ((b[0] | b[1] | b[2] | b[3]) == 0) return true;
    if ((b[0] & b[1] & b[2] & b[3]) == 255) return true;
  } else {
    if (is_loopback_or_unspecified(ip) || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return true;
  }
  return std::any_of(own.begin(), own.end(), [&](const IpAddr& o) { return unmapped(o) == ip; });
}

// Alternates address families, starting with the first address's family and keeping the order
// within each family. Example: [v6 A, v6 B, v4 C] becomes [A, C, B].
std::vector<SocketAddr> taking_turns(const std::vector<SocketAddr>& addrs) {
  if (addrs.empty()) return {};
  auto first = addrs[0].ip.family;
  std::vector<SocketAddr> a, b, out;
  for (auto& s : addrs) (s.ip.family == first ? a : b).push_back(s);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

// A connected socket whose local and peer addresses are the same IP went to this computer. A
// failure to read either address gives false.
bool loops_back(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) return false;
  auto a = ip_of_sockaddr(reinterpret_cast<sockaddr*>(&local));
  auto b = ip_of_sockaddr(reinterpret_cast<sockaddr*>(&remote));
  return a && b && *a == *b;
}

// Collects every IPv4 or IPv6 interface address, possibly with repeats.
Result<std::vector<IpAddr>> read_own_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(Error::from_errno(errno));
  std::vector<IpAddr> out;
  for (auto* i = list; i; i = i->ifa_next)
    if (auto ip = ip_of_sockaddr(i->ifa_addr)) out.push_back(*ip);
  freeifaddrs(list);
  return out;
}

ReachHooks system_reach() {
  ReachHooks h;
  h.resolve = system_resolve;
  h.own_addresses = read_own_addresses;
  h.attempt = connect_within;
  h.attempt_now = connect_at_once;
  return h;
}

// Starts the addresses in order, each kStagger after the last or at once when one fails, until one
// connects, all have failed, or the deadline passes. Example with A, B and C: A starts; if A is
// still pending after kStagger, B starts; if B is then refused, C starts at once. The first stream
// returned wins, and failures are collected in order.
asio::awaitable<std::variant<TcpPtr, std::vector<ReachFailure>>> race_attempts(
    std::vector<SocketAddr> addrs, std::string label, clock::Instant deadline, const ReachHooks&,
    std::function<asio::awaitable<Reached>(SocketAddr, clock::Instant, std::string)> attempt) {
  std::vector<ReachFailure> failures;
  async::JoinSet<Reached> set(co_await asio::this_coro::executor);
  size_t next = 0;
  auto start_next = [&] {
    if (next < addrs.size()) set.spawn(attempt(addrs[next++], deadline, label));
  };
  start_next();
  for (;;) {
    // Every started attempt has ended: start another one or, with none left, give up with what was
    // collected.
    if (set.empty()) {
      if (next >= addrs.size()) co_return failures;
      start_next();
    }
    // With no address left to start, the second arm waits for the deadline too instead of a
    // stagger.
    bool stagger = next < addrs.size();
    auto wait = async::select(set.join_next(), stagger ? async::sleep_for(kStagger) : async::sleep_until(deadline),
                              async::sleep_until(deadline));
    auto ready = co_await std::move(wait);
    for (auto& r : ready) {
      if (r.index() == 0) {
        auto& joined = std::get<0>(r);
        if (!joined) continue;
        if (auto* stream = std::get_if<TcpPtr>(&*joined); stream && *stream) co_return *stream;
        if (auto* f = std::get_if<ReachFailure>(&*joined)) {
          failures.push_back(*f);
          start_next();
        } else {
          // A null stream, or any other result that is not a failure, is recorded as cancelled
          // without starting the next address.
          failures.push_back({TunnelFailure::Other, fmt::format("{} could not be reached: cancelled", label)});
        }
      } else if (clock::now() >= deadline) {
        failures.push_back({TunnelFailure::Timeout, fmt::format("{} did not answer in time.", label)});
        co_return failures;
      } else if (r.index() == 1) {
        // The stagger elapsed with the current attempts still pending, so one more starts
        // alongside them.
        start_next();
      }
    }
  }
}

// One deadline, kReachWait from now, covers both resolving and connecting. A literal address skips
// the resolver.
asio::awaitable<Reached> reach_host(std::string host, uint16_t port, const ReachHooks& hooks) {
  auto deadline = clock::now() + kReachWait;
  std::vector<SocketAddr> addrs;
  if (auto literal = IpAddr::parse(host)) {
    addrs.push_back(SocketAddr{*literal, port, 0});
  } else {
    auto lookup = async::timeout_at(deadline, hooks.resolve(host, port));
    auto found = co_await std::move(lookup);
    if (!found) co_return ReachFailure{TunnelFailure::Unresolved, fmt::format("{} could not be looked up in time.", host)};
    if (!*found)
      co_return ReachFailure{TunnelFailure::Unresolved,
                             fmt::format("{} could not be looked up: {}", host, found->error().message())};
    addrs = std::move(**found);
  }
  if (addrs.empty()) co_return ReachFailure{TunnelFailure::Unresolved, fmt::format("{} has no address.", host)};
  auto read_own = async::blocking([hooks]() { return hooks.own_addresses(); });
  auto own = co_await std::move(read_own);
  std::vector<IpAddr> own_set;
  // If the own addresses cannot be read, the list stays empty and only the fixed ranges in
  // refused_here are filtered.
  if (own)
    own_set = std::move(*own);
  else
    log::warn(kTarget, "this computer's addresses could not be read: {}", own.error().message());
  std::erase_if(addrs, [&](const SocketAddr& a) { return refused_here(a.ip, own_set); });
  std::string here = fmt::format("{} is on the computer sharing its internet, which a tunnel does not reach.", host);
  // Every address was this computer's own or off limits, so the tunnel is refused before any
  // connect.
  if (addrs.empty()) co_return ReachFailure{TunnelFailure::NotAllowed, here};
  std::string label = fmt::format("{}:{}", host, port);
  auto attempt = hooks.attempt;
  // A connection that turns out to loop back to this computer is dropped and counts as a
  // NotAllowed failure, so the race moves on to the next address.
  auto guarded = [attempt, here](SocketAddr a, clock::Instant d, std::string label) -> asio::awaitable<Reached> {
    auto one = attempt(a, d, label);
    Reached r = co_await std::move(one);
    if (auto* s = std::get_if<TcpPtr>(&r); s && *s && loops_back((*s)->socket.native_handle())) {
      log::warn(kTarget, "a tunnel to {} came back to this computer, and was let go", label);
      co_return ReachFailure{TunnelFailure::NotAllowed, here};
    }
    co_return r;
  };
  auto race = race_attempts(taking_turns(addrs), label, deadline, hooks, guarded);
  auto result = co_await std::move(race);
  if (auto* s = std::get_if<TcpPtr>(&result)) co_return *s;
  auto& failures = std::get<1>(result);
  // The last failure recorded is reported; a race that recorded none gives a default failure.
  if (failures.empty()) co_return ReachFailure{};
  co_return failures.back();
}

asio::awaitable<Reached> reach_local_port(uint16_t port, std::string name, const ReachHooks& hooks) {
  auto deadline = clock::now() + kReachWait;
  std::string label = fmt::format("Port {} on {}", port, name);
  std::vector<SocketAddr> addrs{SocketAddr{IpAddr::v4({127, 0, 0, 1}), port, 0},
                                SocketAddr{*IpAddr::parse("::1"), port, 0}};
  std::vector<ReachFailure> failures;
  if (hooks.attempt_now) {
    // Loopback mostly answers within the connect itself: then no race and no timers.
    auto ex = co_await asio::this_coro::executor;
    size_t answered = 0;
    for (; answered < addrs.size(); ++answered) {
      auto now = hooks.attempt_now(ex, addrs[answered], label);
      if (!now) break;
      if (auto* s = std::get_if<TcpPtr>(&*now); s && *s) co_return *s;
      if (auto* f = std::get_if<ReachFailure>(&*now)) failures.push_back(std::move(*f));
    }
    addrs.erase(addrs.begin(), addrs.begin() + static_cast<ptrdiff_t>(answered));
  }
  if (!addrs.empty()) {
    auto race = race_attempts(addrs, label, deadline, hooks, hooks.attempt);
    auto result = co_await std::move(race);
    if (auto* s = std::get_if<TcpPtr>(&result)) co_return *s;
    auto& raced = std::get<1>(result);
    failures.insert(failures.end(), raced.begin(), raced.end());
  }
  // Any refusal means nothing listens on that port, which is reported ahead of a timeout on the
  // other address.
  if (std::any_of(failures.begin(), failures.end(), [](auto& f) { return f.failure == TunnelFailure::Refused; }))
    co_return ReachFailure{TunnelFailure::Refused, fmt::format("Nothing on {} is listening on port {}.", name, port)};
  if (failures.empty()) co_return ReachFailure{};
  co_return failures.back();
}

namespace {

// Stream to TCP until the stream ends (then a half-close); failures end the relay. `already`
// goes first: bytes read with the request. Each TCP write takes what one read waited for and
// whatever else had arrived by then, so a fast stream costs few large writes instead of one per
// arrived buffer.
asio::awaitable<Status> stream_to_tcp(marrowvane_transport::RecvStream& recv, TcpStream& tcp, Bytes already) {
  std::vector<Bytes> held;
  std::vector<asio::const_buffer> buffers;
  if (!already.empty()) held.push_back(std::move(already));
  for (;;) {
    bool ended = false;
    // Only an empty hold waits for a read, so a first pass that starts with already bytes writes
    // them without waiting.
    if (held.empty()) {
      auto read = recv.read_chunk(kStreamRead);
      auto chunk = co_await std::move(read);
      if (!chunk) co_return fail(std::move(chunk.error()));
      if (*chunk)
        held.push_back(std::move(**chunk));
      else
        ended = true;
    }
    size_t gathered = 0;
    for (auto& b : held) gathered += b.size();
    if (!ended) {
      // Adds chunks that have already arrived, up to kStreamGather bytes in all, and reports
      // whether the stream has ended.
      auto more = proxy::take_ready(recv, held, gathered, kStreamGather);
      if (!more) co_return fail(std::move(more.error()));
      ended = *more;
    }
    if (gathered > 0) {
      buffers.clear();
      // One gathered write of every held buffer; held keeps the buffers alive until the write
      // completes.
      for (auto& b : held) buffers.push_back(asio::buffer(b));
      std::error_code ec;
      co_await asio::async_write(tcp.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(Error::from_code(ec));
    }
    held.clear();
    // The half-close lets the TCP side see the end of input while the other direction keeps
    // flowing.
    if (ended) {
      std::error_code ignored;
      tcp.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return Status{};
    }
  }
}

asio::awaitable<Status> tcp_to_stream(TcpStream& tcp, marrowvane_transport::SendStream& send) {
  Bytes buffer;
  for (;;) {
    // A full buffer goes to the stream as it is, without a copy, and the next read takes a new
    // one; a short read is copied out, so that a trickle of small reads does not keep a large
    // buffer alive for each until the peer acknowledges it.
    buffer.resize(kTcpRead);
    std::error_code ec;
    size_t n = co_await tcp.socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // End of TCP input finishes the send side; the result of finish is not checked.
    if (ec == asio::error::eof) {
      (void)send.finish();
      co_return Status{};
    }
    if (ec) co_return fail(Error::from_code(ec));
    std::vector<marrowvane_transport::SharedBytes> chunks;
    // A read of at least a quarter of kTcpRead, 65,536 bytes, is handed over as it is, and a fresh
    // buffer is allocated on the next pass. Example: a 100,000-byte read is moved to the stream,
    // while a 4,000-byte read is copied and the buffer is reused.
    if (n >= kTcpRead / 4) {
      buffer.resize(n);
      chunks.push_back(std::make_shared<const Bytes>(std::move(buffer)));
      buffer = Bytes();
    } else {
      chunks.push_back(std::make_shared<const Bytes>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n)));
    }
    auto write = send.write_chunks(std::move(chunks));
    auto written = co_await std::move(write);
    if (!written) co_return written;
  }
}

// Runs `copy` with `ends` kept alive: a copy cancelled with its caller is only told so later, on
// its strand, and must still find the socket and streams it copies between.
asio::awaitable<Status> holding(std::shared_ptr<void> ends, asio::awaitable<Status> copy) {
  auto copied = co_await std::move(copy);
  co_return copied;
}

// Copies both ways at once, with each direction wrapped in holding so that recv, send and the
// socket outlive a cancelled copy. Returns the first failed status, or success once both
// directions have ended; a join that yields no result counts as success.
asio::awaitable<Status> copy_both(std::shared_ptr<marrowvane_transport::RecvStream> recv,
                                  std::shared_ptr<marrowvane_transport::SendStream> send, TcpPtr tcp,
                                  Bytes already) {
  // Both directions must end; the first failure ends the copy.
  auto ends = std::make_shared<std::tuple<decltype(recv), decltype(send), TcpPtr>>(recv, send, tcp);
  auto up = holding(ends, stream_to_tcp(*recv, *tcp, std::move(already)));
  auto down = holding(ends, tcp_to_stream(*tcp, *send));
  async::JoinSet<Status> both(co_await asio::this_coro::executor);
  both.spawn(std::move(up));
  both.spawn(std::move(down));
  for (int i = 0; i < 2; ++i) {
    auto next = both.join_next();
    auto one = co_await std::move(next);
    if (!one || !*one) co_return one ? *one : Status{};
  }
  co_return Status{};
}

// Tells whether a running tunnel would be refused now, by the same rules open_tunnel applied when
// it opened. The open ports are copied, so weigh runs without holding their guard.
std::optional<std::string> refusal_now(const NetConfig& config, Net& net, const TunnelRequest& request,
                                       const std::string& name) {
  if (auto stopped = net.peers().sharing_stopped()) return *stopped;
  auto ports = *config.open_ports->read();
  auto d = weigh(request, config.internet_sharing->load(), ports, name);
  if (d.kind == TunnelDecision::Kind::Refused) return d.reason;
  return std::nullopt;
}

// Wakes every kLendingCheck and returns success as soon as refusal_now reports a refusal; a failed
// sleep, such as on cancellation, is returned as it is. Example: closing the tunnel's port under
// Settings ends a Local tunnel within one period.
asio::awaitable<Status> lending_check(std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net,
                                      TunnelRequest request, std::string name, std::string peer) {
  for (;;) {
    auto wait = async::sleep_for(kLendingCheck);
    auto slept = co_await std::move(wait);
    if (!slept) co_return slept;
    if (refusal_now(*config, *net, request, name)) {
      log::info(kTarget, "ended a tunnel from {} to {}:{}: no longer lent", identity::short_(peer), request.host,
                request.port);
      co_return Status{};
    }
  }
}

// Sends the reply as one frame. A failed write is ignored here, and the one caller finishes the
// stream right after.
asio::awaitable<void> reply(marrowvane_transport::SendStream& send, protocol::TunnelReply r) {
  std::string text = r.encode();
  auto write = write_frame(send, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)co_await std::move(write);
}

}  // namespace

// Serves one tunnel request arriving on a stream from peer, from reading the request to the end of
// the relay; already holds bytes read with the stream header.
asio::awaitable<void> open_tunnel(std::unique_ptr<marrowvane_transport::RecvStream> recv, std::string peer,
                                  std::unique_ptr<marrowvane_transport::SendStream> send,
                                  std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net,
                                  Bytes already) {
  (void)send->set_priority(kLowestPriority);
  // The request usually came with the stream's header, in the same read: no wait, no timer.
  FrameReader reader(*recv, std::move(already));
  auto read = reader.next(SMALL_FRAME_LIMIT, kRequestWait);
  auto frame = co_await std::move(read);
  if (!frame) {
    log::debug(kTarget, "tunnel from {} not opened: {}", identity::short_(peer), frame.error().message());
    co_return;
  }
  auto request = TunnelRequest::decode(std::span<const uint8_t>(*frame));
  if (!request) {
    log::debug(kTarget, "tunnel from {} not opened: {}", identity::short_(peer), request.error().message());
    co_return;
  }
  std::string name = config->device->read()->name;
  TunnelDecision decision;
  // A stop on sharing refuses any request before weigh sees it.
  if (auto stopped = net->peers().sharing_stopped()) {
    decision.failure = TunnelFailure::NotAllowed;
    decision.reason = *stopped;
  } else {
    auto ports = config->open_ports->read();
    decision = weigh(*request, config->internet_sharing->load(), *ports, name);
  }
  // Starts as the decision's own failure and is replaced by the reach result only when the request
  // is served.
  Reached reached = ReachFailure{decision.failure, decision.reason};
  if (decision.kind != TunnelDecision::Kind::Refused) {
    auto hooks = system_reach();
    auto reach = decision.kind == TunnelDecision::Kind::Local ? reach_local_port(decision.port, name, hooks)
                                                               : reach_host(decision.host, decision.port, hooks);
    reached = co_await std::move(reach);
  }
  // A failure is told to the opener with its kind and text, and then the send side is finished.
  if (auto* f = std::get_if<ReachFailure>(&reached)) {
    log::debug(kTarget, "tunnel from {} to {}:{} refused: {}", identity::short_(peer), request->host, request->port,
               f->text);
    auto r = reply(*send, protocol::TunnelReply{false, f->text, f->failure});
    co_await std::move(r);
    (void)send->finish();
    co_return;
  }
  auto tcp = std::get<TcpPtr>(reached);
  {
    std::string text = protocol::TunnelReply{true, "", TunnelFailure::Other}.encode();
    auto write = write_frame(*send, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    auto written = co_await std::move(write);
    // If the ok reply cannot be written, the tunnel ends here, before any counting, and the socket
    // is released with tcp.
    if (!written) co_return;
  }
  // A Local request counts as a visit and a Remote one as a tunnel; the matching close below runs
  // however the relay ends.
  bool local = decision.kind == TunnelDecision::Kind::Local;
  if (local)
    net->visit_opened(decision.port, peer);
  else
    net->tunnel_opened(peer);
  // Bytes read past the request frame belong to the tunnel and go to TCP first.
  auto rest = reader.take_rest();
  // The relay ends when the copy ends or when lending_check finds the lending withdrawn.
  auto relay = async::select(copy_both(std::move(recv), std::move(send), tcp, std::move(rest)),
                             lending_check(config, net, *request, name, peer));
  (void)co_await std::move(relay);
  if (local)
    net->visit_closed(decision.port, peer);
  else
    net->tunnel_closed(peer);
}

// ---- The opening side ----

namespace {

// Presents the opened stream as a Pipe. s_ is declared before recv_, so it already exists when
// recv_ is built over *s_.recv.
class StreamPipe final : public Pipe {
 public:
  // `already`: bytes that came after the reply, read with it.
  StreamPipe(marrowvane_transport::BiStream s, Bytes already)
      : s_(std::move(s)), recv_(*s_.recv, std::move(already)) {}
  asio::awaitable<Result<std::optional<Bytes>>> read(size_t max) override {
    auto r = recv_.read_chunk(max);
    co_return co_await std::move(r);
  }
  std::optional<Result<std::optional<Bytes>>> read_ready(size_t max) override { return recv_.read_ready(max); }
  asio::awaitable<Status> write(std::span<const uint8_t> bytes) override {
    auto w = s_.send->write_all(bytes);
    co_return co_await std::move(w);
  }
  // Moves the bytes into one shared chunk instead of writing them from a span.
  asio::awaitable<Status> write_owned(Bytes bytes) override {
    std::vector<marrowvane_transport::SharedBytes> chunks;
    chunks.push_back(std::make_shared<const Bytes>(std::move(bytes)));
    auto w = s_.send->write_chunks(std::move(chunks));
    co_return co_await std::move(w);
  }
  // There is nothing to flush, because each write is already handed to the stream.
  asio::awaitable<Status> flush() override { co_return Status{}; }
  // Ends only the send side; reading goes on.
  Status shutdown() override { return s_.send->finish(); }

 private:
  marrowvane_transport::BiStream s_;
  PrefixedRecv recv_;
};

// Opens a stream on connection, sends the header and the framed request as one buffer, and decodes
// the reply. Transport or decoding failures give Unreachable, and a decoded refusal gives Refused
// with the lender's reason and kind. Success wraps the stream together with any bytes read after
// the reply.
asio::awaitable<Opened> open_stream_tunnel(std::shared_ptr<Connection> connection, std::string host, uint16_t port) {
  auto unreachable = [](std::string t) { return Opened(Refusal{Refusal::Unreachable{std::move(t)}}); };
  auto open = connection->open_bi();
  auto opened = co_await std::move(open);
  if (!opened) co_return unreachable(opened.error().message());
  auto stream = std::move(*opened);
  (void)stream.send->set_priority(kLowestPriority);
  Bytes out;
  auto header = stream_header(protocol::StreamKind::Tunnel);
  out.insert(out.end(), header.begin(), header.end());
  auto body = TunnelRequest{host, port}.encode();
  auto framed = encode_frame(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!framed) co_return unreachable(framed.error().message());
  out.insert(out.end(), framed->begin(), framed->end());
  // The wait for the answer starts with the request's sending rather than after it: one round
  // trip to the transport's thread fewer before the tunnel opens.
  using namespace asio::experimental::awaitable_operators;
  FrameReader reader(*stream.recv);
  auto write = stream.send->write_all(out);
  auto read = reader.next(SMALL_FRAME_LIMIT);
  // Both the write and the read must complete before either result is checked.
  auto both = std::move(write) && std::move(read);
  auto [written, frame] = co_await std::move(both);
  if (!written) co_return unreachable(written.error().message());
  if (!frame) co_return unreachable(frame.error().message());
  auto answer = protocol::TunnelReply::decode(std::span<const uint8_t>(*frame));
  if (!answer) co_return unreachable(answer.error().message());
  if (!answer->ok) co_return Opened(Refusal{Refusal::Refused{answer->reason, answer->failure}});
  auto rest = reader.take_rest();
  co_return Opened(std::make_unique<StreamPipe>(std::move(stream), std::move(rest)));
}

}  // namespace

// A missing connection gives NotConnected. The whole open is bounded by kRequestWait, and missing
// that bound gives Unreachable.
asio::awaitable<Opened> open_through(std::shared_ptr<Connection> connection, std::string host, uint16_t port) {
  if (!connection) co_return Opened(Refusal{Refusal::NotConnected{}});
  auto open = async::timeout(kRequestWait, open_stream_tunnel(connection, std::move(host), port));
  auto done = co_await std::move(open);
  if (!done) co_return Opened(Refusal{Refusal::Unreachable{"no answer in time"}});
  co_return std::move(*done);
}

// Refuses at once with NotAllowed when sharing is stopped on this side, before looking up the
// peer's connection.
asio::awaitable<Opened> Net::tunnel(std::string id, std::string host, uint16_t port) {
  if (auto stopped = peers_.sharing_stopped())
    co_return Opened(Refusal{Refusal::Refused{*stopped, TunnelFailure::NotAllowed}});
  auto open = open_through(peers_.connection_of(id), std::move(host), port);
  co_return co_await std::move(open);
}

// Opens a tunnel through the peer id_, by way of net_.
asio::awaitable<Opened> Through::open(std::string host, uint16_t port) {
  auto open = net_->tunnel(id_, std::move(host), port);
  co_return co_await std::move(open);
}

}  // namespace marrowvane_net
