// One client connection of the relay server on its event loop: a non-blocking TCP socket, with
// a TLS session (GnuTLS) over it when the server has credentials. Part of RelayServer
// (server.h).
//
// Every call is made on the loop's thread. One read and one write may wait at once. `close`
// ends both: a waiting call returns a failure, and every later call fails at once without
// touching the closed descriptor.
//
// The TLS handshake runs on another executor (a thread of its own): its public-key work costs
// far more than forwarding, and a flood of handshakes must not hold up the loop. While it runs,
// that executor alone owns the socket; `close` asks it to end the handshake, which then fails.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "transport/relay/stream.h"

namespace marrowvane_relay {

class LoopStream {
 public:
  // Takes the accepted socket; with credentials, a TLS session waits for `handshake`.
  static marrowvane_core::Result<std::unique_ptr<LoopStream>> wrap(
      asio::ip::tcp::socket socket, const std::shared_ptr<marrowvane_transport::relay::ServerCredentials>& tls);
  ~LoopStream();
  LoopStream(const LoopStream&) = delete;
  LoopStream& operator=(const LoopStream&) = delete;

  // The server's side of the TLS handshake, run on `elsewhere`; nothing over plain TCP.
  asio::awaitable<marrowvane_core::Status> handshake(asio::any_io_executor elsewhere);
  // Some bytes, at most out.size(), filled without a wait after the last one: the caller may
  // lend a buffer that other connections reuse. 0 when the peer ended the stream.
  asio::awaitable<marrowvane_core::Result<size_t>> read_some(std::span<uint8_t> out);
  asio::awaitable<marrowvane_core::Status> write_all(std::span<const uint8_t> bytes);
  // The TLS session's exporter value for the relay's proof; empty over plain TCP.
  std::vector<uint8_t> exporter() const;
  void close();
  bool is_open() const { return !closed_; }

 private:
  struct Away;
  LoopStream(asio::ip::tcp::socket socket, void* session) : socket_(std::move(socket)), session_(session) {}
  asio::awaitable<bool> wait(bool for_write);
  // Runs the handshake on the away socket's executor; the descriptor, handed back, once done.
  static asio::awaitable<marrowvane_core::Result<int>> shake(std::shared_ptr<Away> away, void* session);

  asio::ip::tcp::socket socket_;
  void* session_;  // gnutls_session_t, or none over plain TCP
  bool closed_ = false;
  // The socket while the handshake has it, elsewhere.
  std::shared_ptr<Away> away_;
};

}  // namespace marrowvane_relay
