#include "relay/server_stream.h"

#include <sys/socket.h>

#include <gnutls/gnutls.h>

#include <cerrno>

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

void LoopStream::close() {
  asio::error_code ec;
  socket_.close(ec);
}

asio::awaitable<bool> LoopStream::wait(bool for_write) {
  asio::error_code ec;
  co_await socket_.async_wait(for_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && socket_.is_open();
}

asio::awaitable<Status> LoopStream::handshake() {
  if (!session_) co_return Status{};
  for (;;) {
    if (!is_open()) co_return fail(closed());
    int rv = gnutls_handshake(tls_of(session_));
    if (rv == 0) co_return Status{};
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      if (!co_await wait(gnutls_record_get_direction(tls_of(session_)) == 1)) co_return fail(closed());
      continue;
    }
    if (gnutls_error_is_fatal(rv)) co_return fail(tls_error("TLS handshake failed", rv));
  }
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
