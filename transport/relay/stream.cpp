/*
 * Provides the byte streams under the relay frames: plain TCP and GnuTLS over blocking sockets,
 * opened by connect_stream as a client or accept_stream as a server. Time-outs are socket options,
 * so a read that waits too long fails with EAGAIN, which both stream kinds turn into
 * ErrorKind::TimedOut. After its handshake, a TLS stream moves GnuTLS onto its own pull and push
 * functions. Reads come through a 64 KiB buffer, and a write seals all its records into one buffer
 * sent by one call. Each stream owns its descriptor and closes it when destroyed.
 */
#include "transport/relay/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "transport/relay/frames.h"

namespace marrowvane_transport::relay {

using marrowvane_core::Error;
using marrowvane_core::ErrorKind;
using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

void start_gnutls() {
  static std::once_flag once;
  // GnuTLS's global setup runs once per process, whichever of the client or server paths comes
  // first.
  std::call_once(once, [] { gnutls_global_init(); });
}

Error tls_error(std::string_view what, int rv) {
  // An expired socket receive time-out surfaces as GNUTLS_E_AGAIN, and GnuTLS's handshake limit as
  // GNUTLS_E_TIMEDOUT; both become ErrorKind::TimedOut, and every other code becomes Io.
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rv)),
               rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Io);
}

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : ByteStream(fd) {}
  ~PlainStream() override { ::close(fd_); }
  Result<size_t> read_some(std::span<uint8_t> out) override {
    for (;;) {
      ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      // With SO_RCVTIMEO set, a blocking recv that waits too long fails with EAGAIN or
      // EWOULDBLOCK.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("read timed out", ErrorKind::TimedOut);
      return fail(Error::from_errno(errno));
    }
  }
  Status write_all(std::span<const uint8_t> bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A send of zero bytes from a non-empty span is taken as a closed peer (EPIPE); MSG_NOSIGNAL
      // keeps a closed peer from raising SIGPIPE.
      if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EPIPE));
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  std::vector<uint8_t> exporter() const override { return {}; }
};

class TlsStream final : public ByteStream {
 public:
  // The client's credentials belong to its stream; the server's are shared and stay outside.
  TlsStream(int fd, gnutls_session_t session, gnutls_certificate_credentials_t own_credentials = nullptr)
      : ByteStream(fd), session_(session), own_credentials_(own_credentials) {}
  ~TlsStream() override {
    gnutls_deinit(session_);
    if (own_credentials_) gnutls_certificate_free_credentials(own_credentials_);
    ::close(fd_);
  }
  Result<size_t> read_some(std::span<uint8_t> out) override {
    for (;;) {
      ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (n == GNUTLS_E_INTERRUPTED) continue;
      // A peer that closes without a TLS close notice ends the stream all the same.
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return size_t{0};
      return fail(tls_error("TLS read failed", static_cast<int>(n)));
    }
  }
  Status write_all(std::span<const uint8_t> bytes) override {
    // All the records of one write are sealed into one buffer and leave in one send call, where
    // GnuTLS alone would send each 16 KiB record by itself, a segment each once there is no delay.
    out_.clear();
    // While this is set, push appends this thread's sealed records to out_ instead of sending
    // them; sends from any other thread, such as the reader's, still go out at once.
    sealing_ = this;
    while (!bytes.empty()) {
      ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
      if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
      if (n < 0) {
        // Cleared on every exit, so a later GnuTLS send on this thread does not land in a stale
        // buffer.
        sealing_ = nullptr;
        return fail(tls_error("TLS write failed", static_cast<int>(n)));
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    sealing_ = nullptr;
    std::span<const uint8_t> sealed(out_);
    while (!sealed.empty()) {
      ssize_t n = ::send(fd_, sealed.data(), sealed.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EPIPE));
      sealed = sealed.subspan(static_cast<size_t>(n));
    }
    // A large write's buffer is not kept: the connection may idle for hours after it.
    if (out_.capacity() > kKeptBytes) std::vector<uint8_t>().swap(out_);
    return {};
  }
  std::vector<uint8_t> exporter() const override {
    std::vector<uint8_t> out(kExporterBytes);
    // RFC 5705 keying material under kExporterLabel with no context; an empty result means it
    // could not be derived, and a plain stream always gives an empty one.
    if (gnutls_prf_rfc5705(session_, kExporterLabel.size(), kExporterLabel.data(), 0, nullptr, out.size(),
                           reinterpret_cast<char*>(out.data())) != 0)
      return {};
    return out;
  }
  // Runs the handshake; the session is this stream's from the start, so a failure frees it.
  // From then on records are read through this stream's buffer.
  Status handshake() {
    for (;;) {
      int rv = gnutls_handshake(session_);
      if (rv == 0) break;
      // The socket is blocking, so GNUTLS_E_AGAIN here means the receive time-out expired; other
      // non-fatal codes retry the handshake.
      if (gnutls_error_is_fatal(rv) || rv == GNUTLS_E_AGAIN) return fail(tls_error("TLS handshake failed", rv));
    }
    // The handshake ran on the raw descriptor set by gnutls_transport_set_int; only from here does
    // the stream's buffer take over, so it starts empty.
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, &TlsStream::pull);
    gnutls_transport_set_vec_push_function(session_, &TlsStream::push);
    return {};
  }

 private:
  // GnuTLS asks for a record's header and then its body, a system call each: reading what
  // the socket holds into a buffer serves several records with one.
  static ssize_t pull(gnutls_transport_ptr_t self_ptr, void* out, size_t size) {
    auto* self = static_cast<TlsStream*>(self_ptr);
    // Reads from the socket only when the buffer is drained; one recv of up to 64 KiB may hold
    // many records.
    if (self->in_at_ == self->in_end_) {
      ssize_t n;
      do {
        n = ::recv(self->fd_, self->in_.data(), self->in_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        // Passing errno on lets GnuTLS map EAGAIN from the receive time-out to GNUTLS_E_AGAIN.
        gnutls_transport_set_errno(self->session_, errno);
        return -1;
      }
      self->in_at_ = 0;
      self->in_end_ = static_cast<size_t>(n);
      // End of stream: the cursor is already reset, and GnuTLS sees zero bytes.
      if (n == 0) return 0;
    }
    // For example, asking for 5 bytes with 100 buffered gives 5 and leaves 95 for the next call.
    size_t take = std::min(size, self->in_end_ - self->in_at_);
    std::memcpy(out, self->in_.data() + self->in_at_, take);
    self->in_at_ += take;
    return static_cast<ssize_t>(take);
  }

  // Records sealed by a write go into `out_`; anything GnuTLS sends from the reading thread (an
  // answer to the peer's key update) goes out at once, as before.
  static ssize_t push(gnutls_transport_ptr_t self_ptr, const giovec_t* iov, int count) {
    auto* self = static_cast<TlsStream*>(self_ptr);
    // Buffered records are reported as fully sent; the real send, and any failure of it, come
    // later in write_all.
    if (sealing_ == self) {
      size_t total = 0;
      for (int i = 0; i < count; ++i) {
        auto* at = static_cast<const uint8_t*>(iov[i].iov_base);
        self->out_.insert(self->out_.end(), at, at + iov[i].iov_len);
        total += iov[i].iov_len;
      }
      return static_cast<ssize_t>(total);
    }
    msghdr message{};
    message.msg_iov = const_cast<giovec_t*>(iov);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
      n = ::sendmsg(self->fd_, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // On failure, errno is passed on for GnuTLS to classify, as in pull.
    if (n < 0) gnutls_transport_set_errno(self->session_, errno);
    return n;
  }

  // The stream whose write the calling thread is sealing, if any.
  static thread_local TlsStream* sealing_;
  // After a 1 MiB write the buffer is freed; after a 10 KiB one it keeps its capacity for the next
  // write.
  static constexpr size_t kKeptBytes = 64 * 1024;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(64 * 1024);
  size_t in_at_ = 0, in_end_ = 0;
  gnutls_session_t session_;
  gnutls_certificate_credentials_t own_credentials_;
};

thread_local TlsStream* TlsStream::sealing_ = nullptr;

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  // For example, 1500 ms becomes 1 s and 500000 µs; zero clears the time-out, so calls block
  // without limit.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Binds `fd` to the address literal `from`, when it is of the family given.
bool bind_to(int fd, int family, const std::string& from) {
  sockaddr_storage at{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(at);
    a.sin6_family = AF_INET6;
    size = ::inet_pton(AF_INET6, from.c_str(), &a.sin6_addr) == 1 ? sizeof a : 0;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(at);
    a.sin_family = AF_INET;
    size = ::inet_pton(AF_INET, from.c_str(), &a.sin_addr) == 1 ? sizeof a : 0;
  }
  // A literal of the other family fails inet_pton, so size stays 0 and the bind is refused with
  // EAFNOSUPPORT.
  if (size == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) == 0;
}

}  // namespace

void ByteStream::set_read_timeout(std::chrono::milliseconds timeout) {
  // The last value set is cached, so repeated calls with the same time-out cost no system call.
  if (timeout == read_timeout_) return;
  set_timeout(fd_, SO_RCVTIMEO, timeout);
  read_timeout_ = timeout;
}

// shutdown rather than close: the descriptor stays valid for the destructor, while a read or write
// blocked on another thread returns.
void ByteStream::shut() { ::shutdown(fd_, SHUT_RDWR); }

bool ByteStream::writable_now() const {
  pollfd p{fd_, POLLOUT, 0};
  // Ready means POLLOUT without POLLERR or POLLHUP; a broken connection counts as not ready, so
  // Outbox::send queues instead of writing directly.
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

Result<std::shared_ptr<ServerCredentials>> ServerCredentials::load(const std::string& cert_file,
                                                                   const std::string& key_file) {
  start_gnutls();
  auto out = std::make_shared<ServerCredentials>();
  gnutls_certificate_credentials_t creds = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&creds);
  if (rv != 0) return fail(tls_error("cannot make TLS credentials", rv));
  // Stored before the key file is loaded, so a load failure still frees the credentials when `out`
  // is destroyed.
  out->native_ = creds;
  rv = gnutls_certificate_set_x509_key_file(creds, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (rv != 0) return fail(tls_error(fmt::format("cannot load the certificate {} with the key {}", cert_file, key_file), rv));
  return out;
}

ServerCredentials::~ServerCredentials() {
  if (native_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(native_));
}

Result<std::unique_ptr<ByteStream>> accept_stream(int fd, std::shared_ptr<ServerCredentials> tls,
                                                  std::chrono::milliseconds handshake_timeout) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here the descriptor belongs to the stream, or is closed on the failure below.
  if (!tls) return std::unique_ptr<ByteStream>(new PlainStream(fd));
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL); rv != 0) {
    ::close(fd);
    return fail(tls_error("cannot start TLS", rv));
  }
  // Made before any further setup, so every later failure frees the session and descriptor through
  // the stream's destructor.
  auto stream = std::make_unique<TlsStream>(fd, session);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls->native());
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, static_cast<unsigned>(handshake_timeout.count()));
  // GnuTLS's own handshake limit and the socket's receive time-out both use handshake_timeout in
  // milliseconds; the receive time-out stays set after the handshake.
  set_timeout(fd, SO_RCVTIMEO, handshake_timeout);
  if (auto s = stream->handshake(); !s) return fail(s.error());
  return std::unique_ptr<ByteStream>(std::move(stream));
}

Result<std::unique_ptr<ByteStream>> connect_stream(const std::string& host, uint16_t port,
                                                   const ConnectOptions& options) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  auto service = std::to_string(port);
  if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rv != 0)
    return failf("cannot resolve {}: {}", host, gai_strerror(rv));
  int fd = -1;
  Error last("no address");
  // Addresses are tried in resolver order until one connects; the last failure's errno is kept for
  // the message, and it stays "no address" when the list is empty.
  for (auto* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    set_timeout(fd, SO_SNDTIMEO, options.timeout);  // bounds the connect too
    // A source address of the other family fails bind_to, so that candidate is skipped.
    if ((!options.from.empty() && !bind_to(fd, a->ai_family, options.from)) ||
        ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = Error::from_errno(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(last.context(fmt::format("cannot connect to {}:{}", host, port)));
  // Zero removes the send time-out, so later writes block until the peer reads.
  set_timeout(fd, SO_SNDTIMEO, std::chrono::milliseconds(0));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!options.tls) return std::unique_ptr<ByteStream>(new PlainStream(fd));

  start_gnutls();
  // Each connection reads the trust store anew: relay connections are few, and a store that
  // changed on disk is seen at the next one.
  gnutls_certificate_credentials_t creds = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&creds); rv != 0) {
    ::close(fd);
    return fail(tls_error("cannot make TLS credentials", rv));
  }
  // Trust is the system store plus each extra CA file, read into credentials that the stream
  // frees.
  gnutls_certificate_set_x509_system_trust(creds);
  for (const auto& file : options.extra_ca_files)
    gnutls_certificate_set_x509_trust_file(creds, file.c_str(), GNUTLS_X509_FMT_PEM);
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL); rv != 0) {
    gnutls_certificate_free_credentials(creds);
    ::close(fd);
    return fail(tls_error("cannot start TLS", rv));
  }
  // From here the stream owns the session, credentials and descriptor, so the early returns below
  // leak none of them.
  auto stream = std::make_unique<TlsStream>(fd, session, creds);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
  // A name goes in SNI; an address literal does not, but both are checked against the certificate.
  in6_addr literal;
  // in6_addr is large enough for either family's literal.
  if (::inet_pton(AF_INET, host.c_str(), &literal) != 1 && ::inet_pton(AF_INET6, host.c_str(), &literal) != 1)
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
  // Verification runs inside the handshake, so an untrusted or mismatched certificate fails
  // gnutls_handshake.
  gnutls_session_set_verify_cert(session, host.c_str(), 0);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, static_cast<unsigned>(options.timeout.count()));
  set_timeout(fd, SO_RCVTIMEO, options.timeout);
  if (auto s = stream->handshake(); !s) return fail(s.error().context(fmt::format("cannot reach {}:{}", host, port)));
  // The receive time-out applied only to the handshake; reads block without limit until the caller
  // sets one with set_read_timeout.
  set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0));
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace marrowvane_transport::relay
