// The peer-to-peer endpoint: connections to computers addressed by their Ed25519 public key,
// with two-way and one-way streams, stream priorities and unreliable datagrams.
//
// Two implementations stand behind these interfaces: QUIC over UDP (and over an extra transport
// the program supplies), in quic.h, and an in-memory network for unit tests of higher layers,
// in memory.h.
//
// API style: waiting operations are C++20 coroutines returning asio::awaitable<Result<T>>, so
// callers write `co_await stream.read_exact(4)` on whatever executor they run on. Only Asio's
// light awaitable header appears here. Each endpoint runs its protocol state on a thread of its
// own; every call below may come from any thread: it is handed to that thread and its result
// comes back on the caller's executor. Waiting operations honour Asio cancellation (a time-out
// made with awaitable operators, a cancelled task): a cancelled operation fails with
// ErrorKind::Interrupted, and a cancelled read leaves no data behind it in the stream.
// Non-waiting calls (send_datagram, finish, close, ...) queue their work and return at once.
//
// Cancellation: a cancelled read_datagram, accept, accept_bi, accept_uni, open_bi, open_uni or
// read_chunk takes nothing from the next caller. A value that was already on its way to the
// cancelled caller is put back in front of its queue (a stream opened for a caller who gave up
// goes to the next open), and a cancelled waiter leaves its queue at once, so a select loop
// that gives up a wait on every pass holds no memory for it.
//
// Lifetimes and shutdown:
// - Handles (connections, streams, arrivals) may outlive their endpoint and be used from any
//   thread; once the endpoint has closed they fail with "endpoint closed" and never crash.
// - Closing or dropping the endpoint closes every connection; every pending wait then finishes
//   (with "endpoint closed", or nothing for accept). Dropping the endpoint never blocks: the
//   closes drain in the background for a bounded while (about a second), then its thread ends.
// - Results are posted to the executor the wait was started on: that executor (its io_context)
//   must outlive every wait started on it. Shut down in this order: stop accepting and close
//   the endpoint (or the connections), let the pending waits finish, then stop the executors.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/sync.h"
#include "core/error.h"

namespace marrowvane_transport {

using marrowvane_core::Error;
using marrowvane_core::ErrorKind;
using marrowvane_core::Result;
using marrowvane_core::Status;

using Bytes = std::vector<uint8_t>;
// A buffer handed to a stream without copying; it stays alive until the peer acknowledged it.
using SharedBytes = std::shared_ptr<const Bytes>;
// An Ed25519 public key: a peer's identity.
using PublicKey = std::array<uint8_t, 32>;

// An IP socket address (IPv4 or IPv6) with a port. An endpoint bound to a wildcard address
// (0.0.0.0 or [::]) takes and dials both families (link-local IPv6 with its scope id).
struct SocketAddr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint16_t port = 0;
  uint32_t scope_id = 0;

  static SocketAddr v4_addr(std::array<uint8_t, 4> ip, uint16_t port);
  static SocketAddr loopback_v4(uint16_t port = 0);
  static SocketAddr loopback_v6(uint16_t port = 0);
  // "1.2.3.4:5", "[::1]:5"; a literal address only, never a name to resolve.
  static Result<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

// Where a peer may be reached: its key and the addresses to try (extra-transport addresses first,
// then the direct UDP addresses in the order given, then its relay).
struct PeerAddr {
  PublicKey key{};
  std::vector<SocketAddr> direct;
  std::vector<std::string> extra;
  // The URL of the relay where the peer keeps its home; it is reached there by its key.
  std::optional<std::string> relay;
};

// The remote end of a connection as the endpoint sees it. A path through a relay is an Extra
// address holding the relay's URL.
struct RemoteAddr {
  enum class Kind { Direct, Extra };
  Kind kind = Kind::Direct;
  SocketAddr addr;    // for Direct
  std::string extra;  // for Extra: the extra transport's own address text
  std::string to_string() const;
  bool operator==(const RemoteAddr&) const = default;
};

// One network path of a connection.
struct PathInfo {
  RemoteAddr remote;
  bool selected = false;
  std::chrono::microseconds rtt{0};
};

// Counters of one connection, for link tests.
struct ConnectionStats {
  uint64_t datagrams_sent = 0;  // UDP datagrams sent (each segment of a batch counts)
  uint64_t packets_lost = 0;    // packets declared lost; never more than datagrams_sent
  double loss_ratio() const {
    return datagrams_sent ? static_cast<double>(packets_lost) / static_cast<double>(datagrams_sent) : 0.0;
  }
};

// Why a connection ended, in the kinds the rest of the system tells apart.
enum class CloseKind {
  VersionMismatch,      // the peer speaks no QUIC version we do
  TransportError,       // a protocol failure on our side (including a refused peer key)
  ConnectionClosed,     // the peer closed with a transport-level error code
  ApplicationClosed,    // the peer's program closed with its code and reason
  Reset,                // stateless reset by the peer
  TimedOut,             // idle time-out (or the handshake never finished)
  LocallyClosed,        // this side closed it (or its endpoint closed)
  ConnectionIdsExhausted,
};

struct CloseReason {
  CloseKind kind = CloseKind::LocallyClosed;
  uint64_t code = 0;
  std::string reason;
  // A failure value describing the end, kind Closed (TimedOut for a time-out).
  Error to_error() const;
  bool operator==(const CloseReason&) const = default;
};
std::string_view close_kind_name(CloseKind kind);
// Whether a failed dial was refused because the peer accepts none of the offered ALPN
// identifiers (QUIC transport error 0x178, the TLS alert "no application protocol").
bool is_alpn_refusal(const Error& error);
// The failure of a dial whose target holds no address, relay or extra address at all: nothing
// was tried, so it says nothing about the peer.
Error no_address();
bool is_no_address(const Error& error);
// The failure of a dial through a relay the peer is not connected to (yet): no path to it
// exists now, which says nothing about the peer either.
Error not_at_relay(std::string why);
bool is_not_at_relay(const Error& error);

// The end-of-stream failure of an exact read.
inline Error finished_early(size_t bytes_read) {
  return Error(fmt::format("stream finished early ({} bytes read)", bytes_read), ErrorKind::Closed);
}

// The sending half of a stream. Dropping it finishes the stream when neither finish nor reset
// was called.
class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual int64_t id() const = 0;
  // Waits until the whole buffer is queued within the peer's flow-control window.
  virtual asio::awaitable<Status> write_all(std::span<const uint8_t> data) = 0;
  // Writes the buffers wholly and in order without copying them.
  virtual asio::awaitable<Status> write_chunks(std::vector<SharedBytes> chunks) = 0;
  asio::awaitable<Status> write_chunks(std::vector<Bytes> chunks) {
    std::vector<SharedBytes> shared;
    shared.reserve(chunks.size());
    for (auto& c : chunks) shared.push_back(std::make_shared<const Bytes>(std::move(c)));
    // Awaited as a named local, not a temporary: g++ 12 destroyed such a temporary twice.
    auto written = write_chunks(std::move(shared));
    co_return co_await std::move(written);
  }
  // Ends the stream after what was written; does not wait.
  virtual Status finish() = 0;
  // Abandons the stream: unsent data is dropped and the peer's reads fail with this code.
  virtual Status reset(uint64_t code) = 0;
  // Higher values are sent first; streams of equal priority share the link in turns.
  virtual Status set_priority(int32_t priority) = 0;
  // How many written bytes not yet sent a write may leave behind before it waits (the endpoint's
  // own depth by default). A stream fed by a thread the machine may be slow to wake keeps the
  // link busy meanwhile with a deeper one. Transports without such a queue ignore it.
  virtual void set_write_ahead(uint64_t bytes) { (void)bytes; }
  // Completes when the stream is done: nothing when the peer acknowledged everything after a
  // finish, the peer's code when it stopped the stream, a failure when the connection was lost
  // (or the stream was reset here).
  virtual asio::awaitable<Result<std::optional<uint64_t>>> stopped() = 0;
};

// The receiving half of a stream. Dropping it before the end stops the stream with code 0.
class RecvStream {
 public:
  virtual ~RecvStream() = default;
  virtual int64_t id() const = 0;
  // The next bytes in stream order, at most max_bytes (more than 0); nothing at the clean end.
  // A stream reset by the peer fails with "stream reset by peer (code {})".
  virtual asio::awaitable<Result<std::optional<Bytes>>> read_chunk(size_t max_bytes) = 0;
  // What read_chunk would give at once, without waiting and without a trip to the endpoint's
  // thread: bytes that already arrived (at most max_bytes), the clean end, or the stream's
  // failure. Nothing when a read would have to wait, or when this cannot be told at once.
  virtual std::optional<Result<std::optional<Bytes>>> read_ready(size_t max_bytes) {
    (void)max_bytes;
    return std::nullopt;
  }
  // As read_chunk, but a read that has to wait is answered once at least min_bytes have arrived
  // (or the stream ended or failed), so a reader that needs a whole frame is woken once for it
  // rather than for every few packets. It may still be answered with fewer: a transport caps the
  // minimum well within its receive window, and one without this (the default) answers as
  // read_chunk does. Cancelled, it leaves what read_chunk leaves.
  virtual asio::awaitable<Result<std::optional<Bytes>>> read_at_least(size_t min_bytes, size_t max_bytes) {
    (void)min_bytes;
    auto read = read_chunk(max_bytes);
    co_return co_await std::move(read);
  }
  // What has arrived by now, asked where the stream's state lives, so that unlike read_ready it
  // always tells: bytes (at most max_bytes), nothing at the clean end, the stream's failure, or
  // an empty buffer when no byte is waiting. It never waits for the peer; it comes after what a
  // cancelled read gave back, so a reader whose timed wait ran out learns whether anything came
  // meanwhile. The default trusts read_ready; a stream whose read_ready may not know overrides it.
  virtual asio::awaitable<Result<std::optional<Bytes>>> read_arrived(size_t max_bytes) {
    if (auto ready = read_ready(max_bytes)) co_return std::move(*ready);
    co_return std::optional<Bytes>(Bytes{});
  }
  // Tells the peer to stop sending, with this code.
  virtual Status stop(uint64_t code) = 0;

  // Exactly n bytes; an end before that fails with "stream finished early ({} bytes read)".
  asio::awaitable<Result<Bytes>> read_exact(size_t n) {
    Bytes out;
    out.reserve(std::min<size_t>(n, 65536));
    while (out.size() < n) {
      auto chunk = co_await read_chunk(n - out.size());
      if (!chunk) co_return tl::unexpected<Error>(std::move(chunk.error()));
      if (!*chunk) co_return tl::unexpected<Error>(finished_early(out.size()));
      out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
    co_return out;
  }
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The key the peer proved in the handshake.
  virtual PublicKey remote_key() const = 0;
  // The negotiated ALPN identifier.
  virtual std::string alpn() const = 0;
  virtual RemoteAddr remote_address() const = 0;

  // Opening waits while the peer's limit on open streams is reached.
  virtual asio::awaitable<Result<BiStream>> open_bi() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  // The next stream the peer opened; fails once the connection is closed.
  virtual asio::awaitable<Result<BiStream>> accept_bi() = 0;
  virtual asio::awaitable<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;

  // The largest datagram that can be sent now; nothing when the peer takes no datagrams.
  virtual std::optional<size_t> max_datagram_size() const = 0;
  // Queues a datagram; never waits. Fails when it is too large or the connection is closed.
  // A datagram may be lost, and is dropped when the send queue is full.
  virtual Status send_datagram(Bytes data) = 0;
  virtual asio::awaitable<Result<Bytes>> read_datagram() = 0;

  // The connection's receive window (bytes the peer may have in flight towards us).
  virtual void set_receive_window(uint64_t bytes) = 0;
  // How many two-way and one-way streams the peer may have open at once.
  virtual void set_max_concurrent_bi(uint64_t count) = 0;
  virtual void set_max_concurrent_uni(uint64_t count) = 0;

  // Closes with an application code and reason; pending operations fail.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Why it closed, once it has.
  virtual std::optional<CloseReason> close_reason() const = 0;
  // Completes when the connection has closed, with the reason.
  virtual asio::awaitable<Result<CloseReason>> closed() = 0;

  // The paths the connection runs on, the selected one marked, with their round-trip times.
  virtual std::vector<PathInfo> paths() const = 0;
  std::optional<PathInfo> selected_path() const {
    for (auto& p : paths())
      if (p.selected) return p;
    return std::nullopt;
  }
  // What the connection sent and lost so far (all zero where nothing is counted).
  virtual ConnectionStats stats() const { return {}; }

  // Runs on the transport's own thread for each datagram as it arrives, before any read_datagram
  // sees it; true takes the datagram, false leaves it to read_datagram. `order_arrived` counts
  // the bytes of the order stream (see set_datagram_hook) that arrived before the datagram, from
  // the first its reader had not yet been handed when the hook was installed; nothing once that
  // stream is gone. The hook must be quick, and must not wait on this connection; it may answer
  // with send_datagram, whose datagram leaves with the write that follows the arrival.
  using DatagramHook = std::function<bool(std::span<const uint8_t> datagram, std::optional<uint64_t> order_arrived)>;
  // Installs the hook for datagrams arriving from now on. Transports without a thread of their
  // own keep every datagram for read_datagram. From then on, too, a datagram sent leaves after
  // the bytes the order stream (when it is a two-way stream) was given to send before it.
  virtual void set_datagram_hook(const RecvStream& order, DatagramHook hook) {
    (void)order;
    (void)hook;
  }
};

// An arriving connection before its handshake completed: the remote address is known, so
// admission can refuse it before spending more on it. Dropping it unfinished refuses it.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual RemoteAddr remote_address() const = 0;
  // For an arrival through a relay, the key the relay stamped on it: who the relay says sent it,
  // known before the handshake. The handshake must prove the same key, or the arrival is refused.
  virtual std::optional<PublicKey> relayed_key() const { return std::nullopt; }
  // Waits for the handshake; gives the connection with its proven key and ALPN.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> complete() = 0;
  // Turns the connection away with this application code and reason.
  virtual void refuse(uint64_t code, std::string_view reason) = 0;
};

// One home relay server of an endpoint and how the endpoint stands with it.
struct HomeRelay {
  enum class State : uint8_t { Connecting, Connected, Disconnected };
  std::string url;
  State state = State::Disconnected;
  // Why the last attempt failed, when one did.
  std::optional<std::string> last_failure;
  bool operator==(const HomeRelay&) const = default;
};

// What the endpoint reports of its relays: the list in its order, and whether the endpoint has
// ended, after which nothing more is reported.
struct HomeRelays {
  std::vector<HomeRelay> list;
  bool ended = false;
  bool operator==(const HomeRelays&) const = default;
};

class Endpoint {
 public:
  virtual ~Endpoint() { end_relay_watch(); }
  virtual PublicKey own_key() const = 0;
  // The bound UDP socket addresses (empty without direct transport).
  virtual std::vector<SocketAddr> local_addresses() const = 0;
  // Dials the peer with one ALPN identifier. A peer that proves another key than the one
  // dialled never becomes a connection: the dial fails. An endpoint that needs addresses fails
  // a target without any at once with `no_address()`.
  virtual asio::awaitable<Result<std::shared_ptr<Connection>>> connect(PeerAddr peer, std::string alpn) = 0;
  // The next arriving connection; nothing once the endpoint is closed.
  virtual asio::awaitable<std::optional<std::unique_ptr<Incoming>>> accept() = 0;
  // Closes every connection (code 0, the reason given) and waits a short while for the
  // closes to go out.
  virtual asio::awaitable<void> close(std::string_view reason = "endpoint closed") = 0;
  virtual bool is_closed() const = 0;
  // How many times a relay server told this endpoint it is throttling it, since the start; the
  // count only grows.
  virtual uint64_t relay_throttle_notices() const = 0;

  // The home relay list as the layer reports it; a shared handle, so a test may play the layer.
  marrowvane_core::async::Watch<HomeRelays> home_relays() const { return relays_; }

 protected:
  // Tells watchers that nothing more will be reported; called when the endpoint closes.
  void end_relay_watch() {
    auto now = relays_.get();
    if (now.ended) return;
    now.ended = true;
    relays_.set(std::move(now));
  }

 private:
  marrowvane_core::async::Watch<HomeRelays> relays_;
};

}  // namespace marrowvane_transport
