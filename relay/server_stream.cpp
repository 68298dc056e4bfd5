#include "relay/server_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>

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

Error tls_error(std::string_view what, long rv) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(static_cast<int>(rv))));
}

Error closed() { return Error("the connection is closed"); }

}  // namespace

Result<std::unique_ptr<LoopStream>> LoopStream::wrap(
    asio::ip::tcp::socket socket, const std::shared_ptr<marrowvane_transport::relay::ServerCredentials>& tls) {
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()));
  // Packets are forwarded one frame at a time: with Nagle's algorithm a small frame waits for the
  // receiver's delayed acknowledgement of the one before it, 40 ms on Linux.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!tls) return std::unique_ptr<LoopStream>(new LoopStream(std::move(socket), nullptr));
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL | GNUTLS_NONBLOCK); rv != 0)
    return fail(tls_error("cannot start TLS", rv));
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->native());
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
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
  std::atomic<bool> stop{false};
};

void LoopStream::close() {
  closed_ = true;
  asio::error_code ec;
  socket_.close(ec);
  if (away_) {
    away_->stop = true;
    asio::post(away_->socket.get_executor(), [away = away_] {
      asio::error_code ignored;
      away->socket.close(ignored);
    });
  }
}

asio::awaitable<bool> LoopStream::wait(bool for_write) {
  asio::error_code ec;
  co_await socket_.async_wait(for_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && is_open();
}

asio::awaitable<Status> LoopStream::handshake(asio::any_io_executor elsewhere) {
  if (!session_) co_return Status{};
  if (!is_open()) co_return fail(closed());
  asio::error_code ec;
  auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) co_return fail(Error(ec.message()));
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
  auto fd = co_await asio::co_spawn(elsewhere, shake(away_, session_), asio::use_awaitable);
  away_.reset();
  if (!fd) {
    closed_ = true;
    co_return fail(fd.error());
  }
  socket_.assign(protocol, *fd, ec);
  if (ec || closed_) {
    if (ec) ::close(*fd);
    close();
    co_return fail(ec ? Error(ec.message()) : closed());
  }
  co_return Status{};
}

asio::awaitable<Result<int>> LoopStream::shake(std::shared_ptr<Away> away, void* tls) {
  auto session = tls_of(tls);
  asio::error_code ec;
  Error failure = closed();
  while (!away->stop && away->socket.is_open()) {
    int rv = gnutls_handshake(session);
    if (rv == 0) {
      int fd = away->socket.release(ec);
      if (!ec) co_return fd;
      failure = Error(ec.message());
      break;
    }
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      auto direction = gnutls_record_get_direction(session) == 1 ? asio::socket_base::wait_write
                                                                  : asio::socket_base::wait_read;
      co_await away->socket.async_wait(direction, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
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
      ssize_t n = gnutls_record_recv(tls_of(session_), out.data(), out.size());
      if (n >= 0) co_return static_cast<size_t>(n);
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

asio::awaitable<Status> LoopStream::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (!is_open()) co_return fail(closed());
    ssize_t n;
    if (session_) {
      // After GNUTLS_E_AGAIN the same bytes are offered again, as GnuTLS asks.
      n = gnutls_record_send(tls_of(session_), bytes.data(), bytes.size());
      if (n < 0 && n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) co_return fail(tls_error("TLS write failed", n));
    } else {
      n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return fail(Error::from_errno(errno));
    }
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (!co_await wait(true)) co_return fail(closed());
  }
  co_return Status{};
}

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
