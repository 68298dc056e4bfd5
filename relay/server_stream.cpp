/*
 * Turns an accepted TCP socket into a non-blocking stream for the event loop, with a GnuTLS server
 * session over it when credentials are given. `handshake` releases the descriptor into an `Away`
 * socket on another executor and runs `shake` there, in turns if asked. It then takes the
 * descriptor back and installs `pull` and `push` as the session's transport. From then on,
 * `read_some` serves further records from the read-ahead buffer `in_`, and `write_all` seals a
 * whole write into `out_` before `flush` sends it. `close` sets `closed_` first, so later calls
 * fail without touching the descriptor, and posts the away socket's close to its own executor.
 */
#include "relay/server_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "transport/relay/frames.h"

namespace marrowvane_relay {

using marrowvane_core::Error;
using marrowvane_core::fail;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

gnutls_session_t tls_of(void* session) { return static_cast<gnutls_session_t>(session); }

// GnuTLS codes are ints, but record calls return them as ssize_t, hence the long parameter and the
// cast back.
Error tls_error(std::string_view what, long rv) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(static_cast<int>(rv))));
}

Error closed() { return Error("the connection is closed"); }

// What one read from the socket takes at most, over TLS: four full records.
constexpr size_t kReadAhead = 64 * 1024;

}  // namespace

Result<std::unique_ptr<LoopStream>> LoopStream::wrap(
    asio::ip::tcp::socket socket, const std::shared_ptr<marrowvane_transport::relay::ServerCredentials>& tls) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  // Every recv and send below treats EAGAIN as a cue to wait, so the socket must not block.
  if (ec) return fail(Error(ec.message()));
  // Packets are forwarded one frame at a time: with Nagle's algorithm a small frame waits for the
  // receiver's delayed acknowledgement of the one before it, 40 ms on Linux.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!tls) return std::unique_ptr<LoopStream>(new LoopStream(std::move(socket), nullptr));
  gnutls_session_t session = nullptr;
  // With GNUTLS_NONBLOCK the handshake and record calls return GNUTLS_E_AGAIN instead of blocking
  // a thread; GNUTLS_NO_SIGNAL keeps a vanished peer from raising SIGPIPE.
  if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL | GNUTLS_NONBLOCK); rv != 0)
    return fail(tls_error("cannot start TLS", rv));
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->native());
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  // Until `handshake` installs `pull` and `push`, GnuTLS reads and writes this descriptor
  // directly; release and assign keep the same number, so it stays valid on the away socket.
  gnutls_transport_set_int(session, socket.native_handle());
  return std::unique_ptr<LoopStream>(new LoopStream(std::move(socket), session));
}

LoopStream::~LoopStream() {
  if (session_) gnutls_deinit(tls_of(session_));
}

// The socket on the handshake's executor, which alone touches it until it hands the descriptor
// back.
struct LoopStream::Away {
  explicit Away(asio::any_io_executor at) : socket(std::move(at)) {}
  asio::ip::tcp::socket socket;
  // Set by `close` on the loop thread and read by `readable` and `shake` on the handshake
  // executor, hence atomic.
  std::atomic<bool> stop{false};
};

void LoopStream::close() { close(false); }
void LoopStream::abort() { close(true); }

namespace {
// SO_LINGER on with a zero time makes the following close reset the connection and discard unsent
// data.
void drop_unsent(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  linger none{1, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &none, sizeof none);
}
}  // namespace

// The linger option is set before the close it affects. The away socket belongs to the handshake
// executor, so only `stop` is set here and its close is posted there; the lambda holds its own
// `away_`, so the Away outlives this stream if need be.
void LoopStream::close(bool drop) {
  closed_ = true;
  asio::error_code ec;
  if (drop) drop_unsent(socket_);
  socket_.close(ec);
  if (away_) {
    away_->stop = true;
    asio::post(away_->socket.get_executor(), [away = away_, drop] {
      asio::error_code ignored;
      if (drop) drop_unsent(away->socket);
      away->socket.close(ignored);
    });
  }
}

// POLLRDHUP with a zero timeout sees a peer's half-close without consuming bytes; a poll that
// returns 0 or fails counts as not hung up.
bool LoopStream::hung_up() {
  if (closed_ || !socket_.is_open()) return true;
  pollfd p{socket_.native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A close cancels the pending wait, so the result is false both on a failed wait and on a stream
// closed meanwhile.
asio::awaitable<bool> LoopStream::wait(bool for_write) {
  asio::error_code ec;
  co_await socket_.async_wait(for_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && is_open();
}

asio::awaitable<Status> LoopStream::handshake(asio::any_io_executor elsewhere, const HandshakeTurn* turn) {
  if (!session_) co_return Status{};
  if (!is_open()) co_return fail(closed());
  asio::error_code ec;
  // The protocol is needed later to assign the descriptor back to `socket_`.
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) co_return fail(Error(ec.message()));
  // Releasing leaves `socket_` without a descriptor, so the loop cannot touch it while the
  // handshake executor has it.
  int own = socket_.release(ec);
  if (ec) {
    close();
    co_return fail(Error(ec.message()));
  }
  away_ = std::make_shared<Away>(elsewhere);
  away_->socket.assign(protocol, own, ec);
  if (ec) {
    ::close(own);
    away_.reset();
    closed_ = true;
    co_return fail(Error(ec.message()));
  }
  // -1 means not done yet: in turns, `shake` returns -1 when it next needs the client's bytes, and
  // the loop goes round for another readable wait and turn.
  Result<int> fd = -1;
  while (fd && *fd < 0) {
    if (turn) {
      // A client that says nothing waits for no turn, and holds none.
      if (!co_await asio::co_spawn(elsewhere, readable(away_), asio::use_awaitable) || !co_await turn->take()) {
        fd = fail(closed());
        break;
      }
    }
    // Each step's turn is given back right after it, whatever its outcome.
    fd = co_await asio::co_spawn(elsewhere, shake(away_, session_, turn != nullptr), asio::use_awaitable);
    if (turn) turn->give_back();
  }
  // Closed while waiting: the away socket closes on its own executor.
  if (!fd) close();
  away_.reset();
  if (!fd) {
    closed_ = true;
    co_return fail(fd.error());
  }
  // Over the handshake, `closed_` may have been set by `close`; the descriptor is then taken back
  // only to be closed below.
  socket_.assign(protocol, *fd, ec);
  if (ec || closed_) {
    if (ec) ::close(*fd);
    close();
    co_return fail(ec ? Error(ec.message()) : closed());
  }
  // From here GnuTLS reads through `in_` and writes through `out_` instead of the raw descriptor.
  gnutls_transport_set_ptr(tls_of(session_), this);
  gnutls_transport_set_pull_function(tls_of(session_), &LoopStream::pull);
  gnutls_transport_set_vec_push_function(tls_of(session_), &LoopStream::push);
  co_return Status{};
}

// One recv of up to 64 KiB feeds many GnuTLS requests: for example, after 40000 bytes arrive, a
// 5-byte header request leaves `in_at_` at 5, and the following body requests copy from the same
// buffer with no system call.
ssize_t LoopStream::pull(void* self_ptr, void* out, size_t size) {
  auto* self = static_cast<LoopStream*>(self_ptr);
  if (self->in_at_ == self->in_end_) {
    if (!self->in_) self->in_.reset(new uint8_t[kReadAhead]);
    ssize_t n = ::recv(self->socket_.native_handle(), self->in_.get(), kReadAhead, 0);
    if (n <= 0) {
      // Nothing waits: the buffer goes until the socket has more.
      self->in_.reset();
      self->in_at_ = self->in_end_ = 0;
      // Setting errno lets GnuTLS turn EAGAIN into GNUTLS_E_AGAIN; 0 passes the end of the stream
      // through.
      if (n < 0) gnutls_transport_set_errno(tls_of(self->session_), errno);
      return n;
    }
    self->in_at_ = 0;
    self->in_end_ = static_cast<size_t>(n);
  }
  size_t take = std::min(size, self->in_end_ - self->in_at_);
  std::memcpy(out, self->in_.get() + self->in_at_, take);
  self->in_at_ += take;
  return static_cast<ssize_t>(take);
}

ssize_t LoopStream::push(void* self_ptr, const iovec* iov, int count) {
  auto* self = static_cast<LoopStream*>(self_ptr);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  // Records sealed by a write, or sent while an earlier write still has bytes to send, join the
  // buffer, behind what it holds.
  if (self->sealing_ || self->out_sent_ < self->out_.size()) {
    for (int i = 0; i < count; ++i) {
      auto* at = static_cast<const uint8_t*>(iov[i].iov_base);
      self->out_.insert(self->out_.end(), at, at + iov[i].iov_len);
    }
    return static_cast<ssize_t>(total);
  }
  // Anything else GnuTLS sends by itself (an answer to the peer's key update) goes at once.
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(iov);
  message.msg_iovlen = static_cast<size_t>(count);
  // A partial count goes back to GnuTLS as it is.
  ssize_t n = ::sendmsg(self->socket_.native_handle(), &message, MSG_NOSIGNAL);
  if (n < 0) gnutls_transport_set_errno(tls_of(self->session_), errno);
  return n;
}

asio::awaitable<Status> LoopStream::flush() {
  // `out_sent_` keeps the progress, so records `push` appends during a wait queue behind the
  // unsent bytes and are sent by the same loop.
  while (out_sent_ < out_.size()) {
    if (!is_open()) co_return fail(closed());
    ssize_t n = ::send(socket_.native_handle(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += static_cast<size_t>(n);
      continue;
    }
    // A send that returns 0 or EAGAIN falls through to waiting for room.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return fail(Error::from_errno(errno));
    if (!co_await wait(true)) co_return fail(closed());
  }
  // Sent whole: an idle connection keeps no buffer.
  std::vector<uint8_t>().swap(out_);
  out_sent_ = 0;
  co_return Status{};
}

asio::awaitable<bool> LoopStream::readable(std::shared_ptr<Away> away) {
  asio::error_code ec;
  if (away->stop || !away->socket.is_open()) co_return false;
  co_await away->socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !away->stop;
}

// On GNUTLS_E_AGAIN it waits in the direction GnuTLS last needed, except that in turns a read wait
// returns -1 so the caller can give its turn back first. Success releases the descriptor from the
// away socket; every other way out closes the away socket here.
asio::awaitable<Result<int>> LoopStream::shake(std::shared_ptr<Away> away, void* tls, bool in_turns) {
  auto session = tls_of(tls);
  asio::error_code ec;
  Error failure = closed();
  while (!away->stop && away->socket.is_open()) {
    // A client that has ended its side cannot finish the handshake: spare it the work. (A
    // replayed hello is often closed before its turn comes.)
    pollfd p{away->socket.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      failure = Error("the client left during the TLS handshake");
      break;
    }
    int rv = gnutls_handshake(session);
    if (rv == 0) {
      int fd = away->socket.release(ec);
      if (!ec) co_return fd;
      failure = Error(ec.message());
      break;
    }
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      // A direction of 1 means the interrupted call was writing.
      const bool to_write = gnutls_record_get_direction(session) == 1;
      if (!to_write && in_turns) co_return -1;
      co_await away->socket.async_wait(to_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    // Codes that are not fatal, such as warning alerts, loop to call the handshake again.
    if (gnutls_error_is_fatal(rv)) {
      failure = tls_error("TLS handshake failed", rv);
      break;
    }
  }
  away->socket.close(ec);
  co_return fail(failure);
}

asio::awaitable<Result<size_t>> LoopStream::read_some(std::span<uint8_t> out) {
  for (;;) {
    if (!is_open()) co_return fail(closed());
    if (session_) {
      // After the first record, `more_records` adds whatever else is already read, up to
      // `out.size()`.
      ssize_t n = gnutls_record_recv(tls_of(session_), out.data(), out.size());
      if (n > 0) co_return static_cast<size_t>(n) + more_records(out.subspan(static_cast<size_t>(n)));
      // 0 is the peer's TLS close notice.
      if (n == 0) co_return size_t{0};
      // A peer that closes without a TLS close notice ends the stream all the same.
      if (n == GNUTLS_E_PREMATURE_TERMINATION) co_return size_t{0};
      if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) co_return fail(tls_error("TLS read failed", n));
    } else {
      ssize_t n = ::recv(socket_.native_handle(), out.data(), out.size(), 0);
      if (n >= 0) co_return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return fail(Error::from_errno(errno));
    }
    if (!co_await wait(false)) co_return fail(closed());
  }
}

// Continues while `in_` still holds bytes or GnuTLS holds decrypted data, and stops once `out` is
// full or a record call returns nothing.
size_t LoopStream::more_records(std::span<uint8_t> out) {
  size_t total = 0;
  while (total < out.size() && (in_at_ < in_end_ || gnutls_record_check_pending(tls_of(session_)) > 0)) {
    ssize_t n = gnutls_record_recv(tls_of(session_), out.data() + total, out.size() - total);
    // A failure, or the end, is met again by the next read.
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

asio::awaitable<Status> LoopStream::write_all(std::span<const uint8_t> bytes) {
  if (!is_open()) co_return fail(closed());
  if (session_) {
    // The push function takes every record into `out_`, so sealing them never waits.
    sealing_ = true;
    while (!bytes.empty()) {
      ssize_t n = gnutls_record_send(tls_of(session_), bytes.data(), bytes.size());
      if (n < 0 && n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
        sealing_ = false;
        co_return fail(tls_error("TLS write failed", n));
      }
      if (n > 0) bytes = bytes.subspan(static_cast<size_t>(n));
    }
    sealing_ = false;
    co_return co_await flush();
  }
  // Plain TCP sends straight from the caller's bytes; a send of 0 or EAGAIN waits for room.
  while (!bytes.empty()) {
    if (!is_open()) co_return fail(closed());
    ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return fail(Error::from_errno(errno));
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (!co_await wait(true)) co_return fail(closed());
  }
  co_return Status{};
}

// RFC 5705 keying material under the relay's label with no context, derived from this session so
// both ends get the same bytes; a failure returns empty, as plain TCP does.
std::vector<uint8_t> LoopStream::exporter() const {
  if (!session_) return {};
  using namespace marrowvane_transport::relay;
  std::vector<uint8_t> out(kExporterBytes);
  if (gnutls_prf_rfc5705(tls_of(session_), kExporterLabel.size(), kExporterLabel.data(), 0, nullptr, out.size(),
                         reinterpret_cast<char*>(out.data())) != 0)
    return {};
  return out;
}

}  // namespace marrowvane_relay
