// One client connection of the relay server on its event loop: a non-blocking TCP socket, with
// a TLS session (GnuTLS) over it when the server has credentials. Part of RelayServer
// (server.h).
//
// Every call is made on the loop's thread. One read and one write may wait at once. `close`
// ends both: a waiting call returns a failure, and every later call fails at once without
// touching the closed descriptor.
//
// Over TLS, a write's records are sealed into one buffer and leave in one send, and a read takes
// what the socket holds at once to serve the records that follow it: GnuTLS alone would make a
// system call, and with no delay a TCP segment, of every 16 KiB record.
//
// The TLS handshake runs on another executor (one of the server's handshake threads): its
// public-key work costs far more than forwarding, and a flood of handshakes must not hold up the
// loop. While it runs, that executor alone owns the socket; `close` asks it to end the handshake,
// which then fails. Given a `HandshakeTurn`, each step of that work waits for the client's bytes
// first and then for a turn the loop grants, and gives the turn back as soon as it waits for the
// client again: a turn is held only while the server works.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/error.h"
#include "transport/relay/stream.h"

namespace marrowvane_relay {

// A turn at the handshake threads' work; both calls are made on the loop.
struct HandshakeTurn {
  // Resolves once the turn is granted; false when the connection closed meanwhile.
  std::function<asio::awaitable<bool>()> take;
  std::function<void()> give_back;
};

class LoopStream {
 public:
  // Takes the accepted socket; with credentials, a TLS session waits for `handshake`.
  static marrowvane_core::Result<std::unique_ptr<LoopStream>> wrap(
      asio::ip::tcp::socket socket, const std::shared_ptr<marrowvane_transport::relay::ServerCredentials>& tls);
  ~LoopStream();
  LoopStream(const LoopStream&) = delete;
  LoopStream& operator=(const LoopStream&) = delete;

  // The server's side of the TLS handshake, run on `elsewhere` (in turns when `turn` is given);
  // nothing over plain TCP.
  asio::awaitable<marrowvane_core::Status> handshake(asio::any_io_executor elsewhere,
                                                     const HandshakeTurn* turn = nullptr);
  // Some bytes, at most out.size(), filled without a wait after the last one: the caller may
  // lend a buffer that other connections reuse. 0 when the peer ended the stream.
  asio::awaitable<marrowvane_core::Result<size_t>> read_some(std::span<uint8_t> out);
  asio::awaitable<marrowvane_core::Status> write_all(std::span<const uint8_t> bytes);
  // The TLS session's exporter value for the relay's proof; empty over plain TCP.
  std::vector<uint8_t> exporter() const;
  void close();
  // Closes with a linger of zero, for a client the server gives up on: what the kernel holds
  // unsent for it goes at once rather than staying beyond every limit of the server's.
  void abort();
  bool is_open() const { return !closed_; }
  // Whether the peer has ended its side (or the connection broke), seen without reading.
  bool hung_up();

 private:
  struct Away;
  LoopStream(asio::ip::tcp::socket socket, void* session) : socket_(std::move(socket)), session_(session) {}
  asio::awaitable<bool> wait(bool for_write);
  // The transport functions GnuTLS calls once the handshake is done.
  static ssize_t pull(void* self, void* out, size_t size);
  static ssize_t push(void* self, const iovec* iov, int count);
  // Records already read from the socket, into `out` as far as it goes: one read then forwards
  // many frames, and their writes to other clients gather as many.
  size_t more_records(std::span<uint8_t> out);
  // Sends what `out_` holds from `out_sent_`, waiting for room as needed.
  asio::awaitable<marrowvane_core::Status> flush();
  // Runs the handshake on the away socket's executor; the descriptor, handed back, once done.
  // With `in_turns`, returns -1 as soon as it waits for the client's next bytes.
  static asio::awaitable<marrowvane_core::Result<int>> shake(std::shared_ptr<Away> away, void* session,
                                                             bool in_turns);
  // Waits on the away socket's executor for the client's bytes; false once closed.
  static asio::awaitable<bool> readable(std::shared_ptr<Away> away);
  void close(bool drop_unsent);

  asio::ip::tcp::socket socket_;
  void* session_;  // gnutls_session_t, or none over plain TCP
  bool closed_ = false;
  // The socket while the handshake has it, elsewhere.
  std::shared_ptr<Away> away_;
  // Sealed records waiting to be sent; `sealing_` while a write fills it.
  std::vector<uint8_t> out_;
  size_t out_sent_ = 0;
  bool sealing_ = false;
  // Bytes read ahead of the records GnuTLS asked for; held only while some wait, so an idle
  // connection keeps no buffer.
  std::unique_ptr<uint8_t[]> in_;
  size_t in_at_ = 0, in_end_ = 0;
};

}  // namespace marrowvane_relay
