// The byte stream under the relay's frames: a TCP connection, plain or with TLS (GnuTLS) over it.
//
// Blocking calls. One thread may read while another writes (GnuTLS allows one of each at a time);
// `shut` may come from any thread and makes both fail from then on, so a thread blocked in either
// returns. The stream closes its socket when dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_transport::relay {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes, at most out.size(); 0 when the peer ended the stream. A read that outlasts the
  // read time-out fails with ErrorKind::TimedOut.
  virtual marrowvane_core::Result<size_t> read_some(std::span<uint8_t> out) = 0;
  [[nodiscard]] virtual marrowvane_core::Status write_all(std::span<const uint8_t> bytes) = 0;
  // The TLS session's exporter value for the relay's proof; empty over plain TCP.
  virtual std::vector<uint8_t> exporter() const = 0;
  // Limits how long each later read may wait; zero waits without end. The reading thread's.
  void set_read_timeout(std::chrono::milliseconds timeout);
  // Ends the stream both ways; any thread.
  void shut();
  // Whether the socket has room to take a small write at once.
  bool writable_now() const;
  int fd() const { return fd_; }

 protected:
  explicit ByteStream(int fd) : fd_(fd) {}
  int fd_;
  // The time-out last set through set_read_timeout (none yet: -1), so an unchanged one costs no
  // system call.
  std::chrono::milliseconds read_timeout_{-1};
};

// The server's TLS certificate and key, loaded once and shared by every connection.
class ServerCredentials {
 public:
  static marrowvane_core::Result<std::shared_ptr<ServerCredentials>> load(const std::string& cert_file,
                                                                          const std::string& key_file);
  ~ServerCredentials();
  void* native() const { return native_; }

 private:
  void* native_ = nullptr;
};

// Wraps an accepted socket; with credentials, runs the server's side of the TLS handshake first
// (within the read time-out already set on the socket).
marrowvane_core::Result<std::unique_ptr<ByteStream>> accept_stream(int fd, std::shared_ptr<ServerCredentials> tls,
                                                                    std::chrono::milliseconds handshake_timeout);

// Connects to host:port; with `tls`, checks the server's certificate against the system's trust
// store (and `extra_ca_files`) and the host name.
struct ConnectOptions {
  bool tls = false;
  std::vector<std::string> extra_ca_files;
  std::chrono::milliseconds timeout{10'000};
  // The local address to connect from (an address literal); any when empty.
  std::string from;
};
marrowvane_core::Result<std::unique_ptr<ByteStream>> connect_stream(const std::string& host, uint16_t port,
                                                                     const ConnectOptions& options);

}  // namespace marrowvane_transport::relay
