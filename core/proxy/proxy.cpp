/*
 * Runs the local proxy: loopback listeners, an accept loop per listener, and one task per
 * connection. Proxy::listen binds IPv4 loopback first, possibly on a system-chosen port, then IPv6
 * loopback on the same port, and all listeners share one Shared state. Each accepted socket runs
 * proxy_connection and then serve: the caller's account is checked first. Then either the fixed
 * target is opened, or the first byte is peeked and the negotiation runs under a timeout.
 * data_phase relays bytes through a Counted pipe, and Stats is updated throughout.
 */
#include "core/proxy/proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "core/proxy/relay.h"

namespace marrowvane_core::proxy {

using asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;

// A listening socket at the address, registered with the executor.
Result<std::shared_ptr<tcp::acceptor>> bind_listener(const async::Executor& ex, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  // errno is read before close so that close cannot change the error reported.
  auto failed = [fd] {
    int err = errno;
    ::close(fd);
    return fail(Error::from_errno(err));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed();
  // The IPv6 socket takes IPv6 only, so it never also claims the port for IPv4.
  if (addr->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return failed();
  if (::bind(fd, addr, len) != 0) return failed();
  if (::listen(fd, kBacklog) != 0) return failed();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed();
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  std::error_code ec;
  acceptor->assign(addr->sa_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  // The acceptor did not take the descriptor, so it is closed here.
  if (ec) {
    ::close(fd);
    return fail(Error::from_code(ec));
  }
  return acceptor;
}

Task<Result<TcpSocket>> accept_one(std::shared_ptr<tcp::acceptor> acceptor) {
  auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
  std::error_code ec;
  co_await acceptor->async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled accept is reported as interrupted, which the accept loop retries without backing
  // off.
  if (ec == asio::error::operation_aborted) co_return fail(async::interrupted_error());
  if (ec) co_return fail(Error::from_code(ec));
  co_return socket;
}

// The first byte, left unread; nothing at the end of the stream or on a failure.
Task<std::optional<uint8_t>> peek_first(TcpSocket s) {
  uint8_t byte = 0;
  std::error_code ec;
  size_t n = co_await s->async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec || n == 0) co_return std::nullopt;
  co_return byte;
}

// The first byte when one has arrived (left unread); nothing inside at the end of the stream or
// on a failure; nothing at all while the program has sent nothing yet.
std::optional<std::optional<uint8_t>> ready_first(tcp::socket& s) {
  uint8_t byte = 0;
  ssize_t n;
  // MSG_DONTWAIT returns at once, and EINTR is retried. EAGAIN or EWOULDBLOCK means nothing has
  // arrived yet (outer nothing); a zero-byte read or any other error gives an inner nothing.
  do n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == 1) return std::optional<uint8_t>(byte);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  return std::optional<uint8_t>();
}

// State that every connection of one proxy reads: the fixed target, the port handed to
// negotiation, the opener, both account lookups and the counters.
struct Shared {
  std::optional<Target> target;
  uint16_t port = 0;
  std::shared_ptr<Opener> opener;
  Identify identify;
  IdentifyQuickly quickly;
  std::shared_ptr<Stats> stats;
};

// Whether the connection may go on; a connection turned away is counted and noted here.
Task<bool> admitted(const TcpSocket& s, const Shared& shared) {
  sockaddr_storage program{}, local{};
  socklen_t program_len = sizeof program, local_len = sizeof local;
  // Both addresses are needed by the lookups. If either call fails, no lookup runs and the caller
  // stays NotFound, so the connection is turned away.
  int fd = s->native_handle();
  bool known = ::getpeername(fd, reinterpret_cast<sockaddr*>(&program), &program_len) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0;
  // Not found until the lookup says otherwise.
  Caller caller{Caller::Kind::NotFound, {}};
  std::optional<Caller> quick;
  // A throw from the quick lookup counts as no answer, so the blocking lookup runs next.
  if (known && shared.quickly) {
    try {
      quick = shared.quickly(reinterpret_cast<const sockaddr*>(&program), reinterpret_cast<const sockaddr*>(&local));
    } catch (...) {
      quick.reset();
    }
  }
  if (quick) {
    caller = std::move(*quick);
  } else if (known) {
    // The addresses are captured by value for the pool thread, and a throw from identify yields
    // NotFound.
    auto ask = async::blocking([identify = shared.identify, program, local] {
      try {
        return identify(reinterpret_cast<const sockaddr*>(&program), reinterpret_cast<const sockaddr*>(&local));
      } catch (...) {
        return Caller{Caller::Kind::NotFound, {}};
      }
    });
    caller = co_await std::move(ask);
  }
  if (caller.kind == Caller::Kind::ThisAccount || caller.kind == Caller::Kind::System) co_return true;
  // Admitting a program whose account is unknown would let any account through whenever the
  // lookup fails, so it is turned away like another account's.
  shared.stats->opened.fetch_add(1, std::memory_order_relaxed);
  if (caller.kind == Caller::Kind::Other) {
    log::warn(kLogTarget, "proxy: turned away a connection from {}'s program", caller.name);
    shared.stats->note_error(fmt::format(
        "A program run by {}, another account on this computer, tried to use the proxy and was turned away.",
        caller.name));
  } else {
    log::warn(kLogTarget, "proxy: turned away a connection whose account could not be found");
    shared.stats->note_error(
        "A program whose account could not be found tried to use the proxy and was turned away.");
  }
  co_return false;
}

// Wraps the tunnel in a Counted pipe given the stats, and holds open raised for the phase's
// lifetime through the Closing guard, which also runs if the coroutine frame is destroyed. first
// is written into the tunnel before relaying; a failed write ends the phase. With plain set, first
// is the rewritten head, and plain carries the body bytes already read and their framing.
Task<void> data_phase(TcpSocket s, std::unique_ptr<Pipe> tunnel, std::shared_ptr<Stats> stats,
                      std::vector<uint8_t> first, std::optional<std::pair<std::vector<uint8_t>, BodyFraming>> plain) {
  std::shared_ptr<Pipe> counted = std::make_shared<Counted>(std::move(tunnel), stats);
  stats->open.fetch_add(1, std::memory_order_relaxed);
  struct Closing {
    Stats& stats;
    ~Closing() { stats.open.fetch_sub(1, std::memory_order_relaxed); }
  } closing{*stats};
  if (!first.empty()) {
    auto write = counted->write(first);
    auto written = co_await std::move(write);
    if (!written) co_return;
  }
  if (plain) {
    auto forward = forward_plain(s, counted, std::move(plain->first), plain->second);
    co_await std::move(forward);
  } else {
    auto copy = copy_both_ways(s, counted);
    (void)co_await std::move(copy);
  }
}

Task<void> serve(TcpSocket s, std::shared_ptr<Shared> shared) {
  auto admit = admitted(s, *shared);
  if (!co_await std::move(admit)) co_return;
  std::error_code ignored;
  s->set_option(tcp::no_delay(true), ignored);
  Stats& stats = *shared->stats;

  // With a fixed target there is no negotiation: each admitted connection is opened to that
  // target, and a refusal is recorded with its host and port.
  if (shared->target) {
    stats.opened.fetch_add(1, std::memory_order_relaxed);
    auto open = shared->opener->open(shared->target->host, shared->target->port);
    auto opened = co_await std::move(open);
    if (auto* refusal = std::get_if<Refusal>(&opened)) {
      stats.note_error(fmt::format("{}:{}: {}", shared->target->host, shared->target->port, refusal->describe()));
      co_return;
    }
    auto phase = data_phase(s, std::move(std::get<std::unique_ptr<Pipe>>(opened)), shared->stats, {}, std::nullopt);
    co_await std::move(phase);
    co_return;
  }

  // A program mostly speaks at once: a byte already there is taken without the timed wait.
  std::optional<std::optional<uint8_t>> first = ready_first(*s);
  // The timed peek runs only when no byte is there yet. A timeout or a closed stream ends the
  // connection before it is counted as opened.
  if (!first) {
    auto peek = async::timeout(kFirstByteWait, peek_first(s));
    first = co_await std::move(peek);
  }
  if (!first || !*first) co_return;
  stats.opened.fetch_add(1, std::memory_order_relaxed);
  // The whole negotiation is capped at kNegotiationWait. An outer nothing is that timeout; an
  // inner nothing is a negotiation that ended without a result, and it is dropped silently.
  auto negotiate = async::timeout(kNegotiationWait, serve_proxy_connection(**first, s, shared->opener, shared->port));
  auto negotiated = co_await std::move(negotiate);
  if (!negotiated) {
    stats.note_error("A program took too long to say where it wanted to go.");
    co_return;
  }
  if (!*negotiated) co_return;
  Negotiated& n = **negotiated;
  if (n.kind == Negotiated::Kind::Ended) {
    if (n.message) stats.note_error(std::move(*n.message));
    co_return;
  }
  if (n.kind == Negotiated::Kind::Tunnel) {
    auto phase = data_phase(s, std::move(n.pipe), shared->stats, std::move(n.first), std::nullopt);
    co_await std::move(phase);
  } else {
    // The rewritten head goes into the tunnel first, and the body bytes read with the head go to
    // forward_plain with the framing.
    std::vector<uint8_t> head(n.head.begin(), n.head.end());
    auto phase = data_phase(s, std::move(n.pipe), shared->stats, std::move(head),
                            std::make_pair(std::move(n.first), n.framing));
    co_await std::move(phase);
  }
}

// A fault in one connection is logged and ends only that connection; operation_aborted is rethrown
// so cancellation passes through. The socket is closed on every other path, and the result is
// always true for the JoinSet.
Task<bool> proxy_connection(TcpSocket s, std::shared_ptr<Shared> shared) {
  try {
    auto run = serve(s, shared);
    co_await std::move(run);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception& e) {
    // A fault ends only its own connection.
    log::warn(kLogTarget, "proxy: a connection ended by a fault: {}", e.what());
  }
  std::error_code ignored;
  s->close(ignored);
  co_return true;
}

Task<void> proxy_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Shared> shared) {
  // While connections run, the accept races join_next so that finished ones are collected. When
  // join_next wins, accepted stays empty and the loop goes round again.
  async::JoinSet<bool> connections(co_await asio::this_coro::executor);
  auto delay = std::chrono::duration_cast<clock::Duration>(kFirstAcceptBackoff);
  for (;;) {
    std::optional<Result<TcpSocket>> accepted;
    if (connections.empty()) {
      auto accept = accept_one(acceptor);
      accepted = co_await std::move(accept);
    } else {
      auto either = async::select(accept_one(acceptor), connections.join_next());
      auto done = co_await std::move(either);
      for (auto& v : done)
        if (v.index() == 0) accepted = std::move(std::get<0>(v));
    }
    if (!accepted) continue;
    if (*accepted) {
      delay = std::chrono::duration_cast<clock::Duration>(kFirstAcceptBackoff);
      connections.spawn(proxy_connection(std::move(**accepted), shared));
      continue;
    }
    // Other failures back off, and the wait doubles up to kLongestAcceptBackoff: if the first wait
    // were 50 ms, the next would be 100, then 200. A success resets the wait, and only the first
    // failure of a run is warned about.
    if (accepted->error().kind() == ErrorKind::Interrupted) continue;
    if (delay == kFirstAcceptBackoff) log::warn(kLogTarget, "proxy could not accept a connection: {}", accepted->error());
    // The wait is reckoned from before it is announced: a clock that moves in between (a test's)
    // then ends it rather than starting it over.
    auto until = clock::now() + delay;
    log::debug(kLogTarget, "proxy accepts again in {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    auto sleep = async::sleep_until(until);
    (void)co_await std::move(sleep);
    delay = std::min<clock::Duration>(delay * 2, kLongestAcceptBackoff);
  }
}

}  // namespace

struct Proxy::Listener {
  std::shared_ptr<tcp::acceptor> acceptor;
};

// IPv4 loopback is bound first so that port 0 lets the system pick a port, which IPv6 loopback
// then takes too. Only EADDRINUSE on ::1 fails the whole call; any other IPv6 failure leaves the
// proxy on IPv4 alone.
Result<Proxy> Proxy::listen(async::Executor ex, uint16_t port, std::optional<Target> target,
                            std::shared_ptr<Opener> opener, Identify identify, IdentifyQuickly quickly) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(port);
  auto first = bind_listener(ex, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  if (!first) return fail(std::move(first.error()));
  std::error_code ec;
  auto bound = (*first)->local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  uint16_t actual = bound.port();

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(actual);
  auto second = bind_listener(ex, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  if (!second && second.error().os_error() == EADDRINUSE) {
    (*first)->close(ec);
    return fail(Error::from_errno(EADDRINUSE)
                    .context(fmt::format(
                        "another program is listening on port {} at ::1, which is where localhost leads", actual)));
  }

  Proxy p;
  p.port_ = actual;
  p.stats_ = std::make_shared<Stats>();
  auto shared = std::make_shared<Shared>(Shared{std::move(target), actual, std::move(opener), std::move(identify), std::move(quickly), p.stats_});
  // One listener record and one accept task per bound socket, all sharing the same Shared state.
  for (auto* acceptor : {&*first, second ? &*second : nullptr}) {
    if (!acceptor) continue;
    p.listeners_.push_back(std::make_shared<Listener>(Listener{*acceptor}));
    p.tasks_.push_back(async::spawn(ex, proxy_accept_loop(*acceptor, shared)));
  }
  return p;
}

// This proxy's own accept tasks are aborted before other's take their place.
Proxy& Proxy::operator=(Proxy&& other) noexcept {
  if (this != &other) {
    abort();
    tasks_ = std::move(other.tasks_);
    listeners_ = std::move(other.listeners_);
    stats_ = std::move(other.stats_);
    port_ = other.port_;
  }
  return *this;
}

Proxy::~Proxy() { abort(); }

void Proxy::abort() {
  for (auto& t : tasks_) t.abort();
}

// Each accept task is aborted and then joined, and only after that are the acceptors closed.
Task<void> Proxy::stop(Proxy proxy) {
  auto tasks = std::move(proxy.tasks_);
  auto listeners = std::move(proxy.listeners_);
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) {
    auto join = t.join();
    (void)co_await std::move(join);
  }
  // The accept tasks have ended: nothing else touches the listeners now.
  for (auto& l : listeners) {
    std::error_code ignored;
    l->acceptor->close(ignored);
  }
}

}  // namespace marrowvane_core::proxy
