// The QUIC endpoint: the peer-to-peer endpoint over UDP on ngtcp2 and GnuTLS, with an extra
// transport the program may supply next to UDP. Each side's TLS certificate is a self-signed
// certificate made from its Ed25519 identity key, and both sides check the other's key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/path_selector.h"
#include "transport/settings.h"
#include "transport/transport.h"

namespace marrowvane_transport {

// Packets carried by something other than UDP (a phone cable, a test pipe). The program
// implements it; the endpoint calls start() once, then send() from its own thread.
class ExtraTransport {
 public:
  // Hands one arriving packet to the endpoint; may be called from any thread.
  using Deliver = std::function<void(std::string_view from, std::span<const uint8_t> packet)>;
  virtual ~ExtraTransport() = default;
  // Binds the transport to this endpoint; a transport that cannot be bound (for example one
  // bound to another endpoint already) fails, and the endpoint does not start.
  [[nodiscard]] virtual Status start(Deliver deliver) = 0;
  // Sends packets to the given address; never waits (dropping is allowed). With a segment size,
  // `packets` is a batch of packets of that size each (the last may be shorter), cut by the
  // transport; without one it is one packet.
  virtual void send(std::string_view to, std::span<const uint8_t> packets, std::optional<size_t> segment) = 0;
  // How many more packets `to` takes now without dropping any; a transport that never drops
  // for want of room has no limit. The endpoint writes no more than that to it.
  virtual size_t room(std::string_view to) const {
    (void)to;
    return SIZE_MAX;
  }
  // Calls `ready` once, from any thread, when `to` has taken in part of what waits for it (or
  // has gone): the endpoint then writes to it again. Asked only after room() said 0.
  virtual void when_room(std::string_view to, std::function<void()> ready) {
    (void)to;
    ready();
  }
  // Called when the endpoint closes; deliver must not be called after it returns.
  virtual void stop() = 0;
};

struct QuicConfig {
  // The identity: a 32-byte Ed25519 seed or a 64-byte libsodium secret key (seed then public key).
  std::vector<uint8_t> secret_key;
  // ALPN identifiers an arriving connection may choose from, in order of preference.
  std::vector<std::string> alpns;
  // Where to bind UDP; nothing means no UDP at all (extra transport only).
  std::optional<SocketAddr> bind = SocketAddr::loopback_v4(0);
  TransportSettings settings;
  std::shared_ptr<ExtraTransport> extra;
  // Chooses among a peer's paths; without one, a dial takes the first attempt to answer.
  std::shared_ptr<const PathSelector> selector;
  // The relays to choose the home relay from: the user's own alone, or the standard ones. The
  // endpoint keeps the fastest connected and reports it in home_relays().
  std::vector<std::string> relays;
  // Certificate authorities trusted for https relays beside the system's (a test's own).
  std::vector<std::string> relay_ca_files;
};

// Binds the endpoint and starts its thread.
Result<std::shared_ptr<Endpoint>> bind_quic(QuicConfig config);

// Hands one packet to an endpoint as if it had arrived from this address; for fuzzing and for
// tests of hostile input.
void inject_packet(Endpoint& endpoint, const RemoteAddr& from, std::span<const uint8_t> packet);
// Waits until the endpoint's thread has handled everything handed to it so far.
void drain(Endpoint& endpoint);
// This computer's network changed: the home relay connects again, its outside addresses are
// learned and mapped again and its record published again. Any thread.
void network_changed(Endpoint& endpoint);

// What an endpoint's handshake-flood guards did so far.
struct EndpointStats {
  uint64_t handshakes_in_progress = 0;  // arrivals still in their handshake
  uint64_t retries_sent = 0;            // Retry packets asking an arrival to prove its address
  uint64_t initials_refused = 0;        // arrivals dropped by a cap or for a bad token
  uint64_t version_negotiations = 0;    // answers to packets of a QUIC version we do not speak
  uint64_t initials_received = 0;       // Initials that arrived for no known connection
};
EndpointStats endpoint_stats(Endpoint& endpoint);

// The Ed25519 public key of a 32-byte seed or a 64-byte secret key.
Result<PublicKey> public_key_of(std::span<const uint8_t> secret_key);

}  // namespace marrowvane_transport
