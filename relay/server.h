// The relay server: computers that cannot reach each other directly send their packets through
// it, addressed by key.
//
// A client connects over TCP (or TLS), asks for an `Upgrade` at the relay's path, proves its key
// by signing the server's challenge, and from then on sends packets to keys and receives packets
// stamped with the key they came from. The server only forwards: each client has a bounded queue
// that drops when full, a rate above which its packets are dropped with a throttle notice, and a
// key's newest connection replaces the older one. It keeps nothing on disk. `/health` and
// `/metrics` answer plain HTTP GETs, also while the server is full; a UDP socket answers STUN
// Binding requests.
//
// Limits keep it serving under attack: at most `max_clients` connections at once (a full server
// first cuts the oldest connection that has not proven a key, then makes room for a newcomer
// from an address range holding less by cutting a client of the range holding the most, else
// answers "503 Service Unavailable"; see admission.h), at most `per_address` from one address
// block, TLS handshakes a few at once with ranges taking turns, each client's queue bounded in
// frames and in bytes and all queues together by `queue_total`; a client whose writes stall for
// `write_time` is closed, dropping what the kernel still held for it.
//
// Threads: one event loop serves every connection; TLS handshakes run on up to four threads of
// their own; one thread answers STUN and one DNS.
// Stopping (the destructor) closes the listener and every connection, lets the loop run out,
// then waits for the threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace marrowvane_relay {

struct ServerOptions {
  // Where to listen for TCP: an address literal and port ("0.0.0.0:443", "[::]:8080"); port 0
  // picks a free one.
  std::string listen = "0.0.0.0:8080";
  // The path of the relay URL, where the upgrade is taken.
  std::string path = "/";
  // PEM files: both given means TLS, neither plain HTTP.
  std::string cert, key;
  // What one client may send, in bytes per second (the bucket holds one second's worth).
  uint64_t rate = 8 * 1024 * 1024;
  // Frames and bytes waiting for one client; further ones are dropped. The bytes bound what a
  // client that stops reading costs.
  size_t queue = 1024;
  size_t queue_bytes = 2 * 1024 * 1024;
  // Bytes all clients' queues may hold together; past it the largest queues shed their oldest
  // frames first. The server holds it to a quarter of the machine's memory. Each accepted
  // socket's send buffer is an even share of it too, from 64 KiB to `queue_bytes`.
  size_t queue_total = 256 * 1024 * 1024;
  // A write to a client that takes longer closes it: it stopped reading.
  std::chrono::milliseconds write_time{15'000};
  // Connections at once, proven or not; held well under the open-file limit, which the server
  // raises to its most at start.
  size_t max_clients = 10'000;
  // Connections at once from one address block (an IPv4 address, an IPv6 /64); further ones are
  // closed at once.
  size_t per_address = 16;
  // Time from a connection's start to its proven key.
  std::chrono::milliseconds proof_time{10'000};
  // Silence after which a proven client is closed; clients ping well within it.
  std::chrono::milliseconds idle_time{75'000};
  // UDP port of the STUN answers, on the listening address; none turns them off, 0 picks one.
  std::optional<uint16_t> stun_port = 3478;
  // UDP port of the DNS answers for published address records, on the listening address; none
  // turns them off, 0 picks one. Needs a zone.
  std::optional<uint16_t> dns_port;
  // The DNS zone the relay answers for ("relay.example.com"); names outside it are refused.
  std::string zone;
  // DNS queries one IP address may ask per second (twice that at once).
  uint32_t dns_rate = 20;
};

// What the server counts; /metrics shows these.
struct Metrics {
  uint64_t clients = 0;               // proven clients connected now
  uint64_t connections = 0;           // TCP connections taken, since the start
  uint64_t refused = 0;               // connections closed as hostile or over a limit
  uint64_t over_capacity = 0;         // connections that came while max_clients were open
  uint64_t replaced = 0;              // clients replaced by a newer connection of their key
  uint64_t packets_forwarded = 0;
  uint64_t bytes_forwarded = 0;
  uint64_t dropped_queue_full = 0;    // frames dropped because the receiver's queue was full
  uint64_t dropped_budget = 0;        // frames dropped or shed because all queues held queue_total
  uint64_t queued_bytes = 0;          // bytes all queues hold now
  uint64_t queue_budget = 0;          // queue_total, as the server holds it
  uint64_t cut_for_room = 0;          // proven clients closed for a newcomer from a smaller range
  uint64_t dropped_rate = 0;          // packets dropped because their sender went over its rate
  uint64_t throttle_notices = 0;
  uint64_t idle_closed = 0;           // clients closed after sending nothing for idle_time
  uint64_t stalled_closed = 0;        // clients closed because a write to them took write_time
  uint64_t peer_gone = 0;             // packets for a key not connected here
  uint64_t stun_answers = 0;
  uint64_t stun_ignored = 0;          // datagrams that were not Binding requests, or too small
  uint64_t records = 0;               // address records held now
  uint64_t records_refused = 0;       // published records that were unsigned, malformed or too long
  uint64_t dns_answers = 0;
  uint64_t dns_limited = 0;           // queries dropped over their sender's rate
};

class RelayServer {
 public:
  static marrowvane_core::Result<std::unique_ptr<RelayServer>> start(ServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  uint16_t port() const;
  // 0 when STUN is off.
  uint16_t stun_port() const;
  // 0 when DNS is off.
  uint16_t dns_port() const;
  Metrics metrics() const;

  struct State;

 private:
  explicit RelayServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The text /metrics serves.
std::string metrics_text(const Metrics& m);

}  // namespace marrowvane_relay
