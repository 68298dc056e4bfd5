// Hole punching for connections that began through a relay, on the endpoint's thread.
//
// Once a relayed connection's handshake is complete and this endpoint has a UDP socket, each side
// sends the other its candidate addresses (interface, STUN-mapped and port-mapped, at most 32)
// through that relay, and both send probes to the other's candidates from the QUIC socket; a
// probe that comes in opens the way for the answer and names a candidate the peer could not know
// of (its outside address as the other router shows it). The dialer weighs a path whose probe was
// answered against the relay (the endpoint's path selector decides) and migrates the connection
// onto it; QUIC validates the path before it is used, so a probe answer alone proves nothing.
// While the direct path is in use the dialer keeps probing it; when it has been quiet for 3 s the
// connection goes back to the relay and punching starts again after a back-off.
//
// STUN Binding requests go out from the same socket, so the outside address they learn is the
// one the router gave the QUIC socket itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/detail/quic_core.h"
#include "transport/relay/stun.h"

namespace marrowvane_transport::quic_detail {

class Puncher {
 public:
  // Sends this computer's candidates to `to` through the relay at `url`; false when dropped.
  using SendCandidates = std::function<bool(const std::string& url, const PublicKey& to, const std::vector<SocketAddr>&)>;
  // This computer's outside addresses (STUN-mapped and port-mapped), any thread.
  using Outside = std::function<std::vector<SocketAddr>()>;
  using StunAnswer = std::function<void(const SocketAddr& seen)>;

  explicit Puncher(Core& core);
  ~Puncher();
  void set_relay(SendCandidates send, Outside outside);

  // A datagram on the UDP socket whose first byte is not QUIC's; true when it was a probe or a
  // STUN answer (taken), false to hand it on as QUIC.
  bool datagram(const SockAddr& from, std::span<const uint8_t> data);
  // A connection's handshake completed; a relayed one starts punching.
  void established(Conn& c);
  // Candidates that `from` sent through the relay at `url`.
  void candidates(const std::string& url, const PublicKey& from, std::vector<SocketAddr> list);
  // ngtcp2 finished validating a path of `c`.
  void validated(Conn& c, const ngtcp2_path& path, bool ok);
  // Sends a STUN Binding request from the QUIC socket; `answer` runs on the endpoint's thread
  // when the answer to this transaction comes.
  void ask_stun(const SocketAddr& server, const relay::TransactionId& id, StunAnswer answer);
  void forget_stun(const relay::TransactionId& id);
  // This computer's network changed: sessions still relayed punch again without their back-off.
  void network_changed();
  void stop();

  // This computer's candidates as a peer would reach it: at most 32.
  std::vector<SocketAddr> own_candidates() const;

 private:
  struct Asked {
    SockAddr to;
    std::chrono::steady_clock::time_point sent;
  };
  struct Session {
    std::weak_ptr<Conn> conn;
    std::string url;
    PublicKey key{};
    SockAddr relay_remote;
    std::vector<SockAddr> peer;
    std::map<std::array<uint8_t, 16>, Asked> asked;
    int rounds_left = 0;
    int ticks = 0;
    std::chrono::steady_clock::time_point next_attempt{}, candidates_sent{}, heard{};
    std::chrono::milliseconds backoff{2000};
    std::optional<SockAddr> migrating, direct;
    // The connection moved onto the direct path and has yet to tell the peer with a packet of
    // more than path probing, which the peer follows it on.
    bool nudge = false;
    std::chrono::steady_clock::time_point migrating_since{};
  };

  void tick();
  void arm();
  void attempt(Session& s, std::chrono::steady_clock::time_point now);
  void send_probe(Session& s, const SockAddr& to);
  void answered(Session& s, Conn& c, const SockAddr& to, std::chrono::microseconds rtt);
  void back_to_relay(Session& s, Conn& c);
  void add_peer(Session& s, const SockAddr& a);
  void send_own(Session& s, std::chrono::steady_clock::time_point now);

  Core& core_;
  SendCandidates send_candidates_;
  Outside outside_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
  bool stopped_ = false;
  std::map<Conn*, Session> sessions_;
  // Candidates that came before the connection they belong to was established here.
  struct Early {
    std::vector<SocketAddr> list;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::pair<std::string, PublicKey>, Early> early_;
  std::map<relay::TransactionId, StunAnswer> stun_;
};

}  // namespace marrowvane_transport::quic_detail
