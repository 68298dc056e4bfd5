// The relay's wire format, shared by the relay server and the endpoint's relay client.
//
// After an HTTP/1.1 `Upgrade: marrowvane-relay` at the relay URL's path, both ends speak frames:
// a type byte, the payload's length as 4 bytes big-endian, then the payload. The server opens with
// a challenge; the client answers with its key and an Ed25519 signature over the proof message
// (a context text, the challenge and, over TLS, the session's exporter value); the server answers
// with a welcome. Only then may the client send anything else. Packets are addressed by key: the
// client says where a packet goes, the server stamps where an arrival came from, so a client can
// never claim to be another key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace marrowvane_transport::relay {

using Key = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Challenge = std::array<uint8_t, 32>;

// The HTTP upgrade token that switches a connection to frames.
inline constexpr std::string_view kUpgradeToken = "marrowvane-relay";
// What the client signs before the challenge: it binds the signature to this use alone.
inline constexpr std::string_view kProofContext = "marrowvane relay client proof v1";
// The exporter label under which both ends of a TLS session derive the value signed with it.
inline constexpr std::string_view kExporterLabel = "EXPORTER-marrowvane-relay";
inline constexpr size_t kExporterBytes = 32;
inline constexpr size_t kHeaderBytes = 5;
// The largest payload: a packet batch with its key and room to spare; a longer frame is hostile.
inline constexpr size_t kMaxPayload = 64 * 1024;
// The longest candidate list one frame may carry.
inline constexpr size_t kMaxCandidates = 32;

// The types, as they go on the wire.
enum class FrameType : uint8_t {
  Challenge = 1,    // server → client: the random challenge to sign
  Proof = 2,        // client → server: key and signature
  Welcome = 3,      // server → client: proof accepted
  SendPacket = 4,   // client → server: a packet for a key
  RecvPacket = 5,   // server → client: a packet from a key, stamped by the server
  PeerGone = 6,     // server → client: the key a packet was for is not connected here
  Candidates = 7,   // both ways: addresses where a key may be reached directly
  Publish = 8,      // client → server: a signed address record
  Ping = 9,         // both ways: answered with Pong carrying the same data
  Pong = 10,
  Throttle = 11,    // server → client: the client sent faster than its rate; packets were dropped
};

struct ChallengeFrame {
  Challenge challenge{};
  bool operator==(const ChallengeFrame&) const = default;
};
struct ProofFrame {
  Key key{};
  Signature signature{};
  bool operator==(const ProofFrame&) const = default;
};
struct WelcomeFrame {
  // The client's address as the server saw it ("203.0.113.7:4242"), and the UDP port of the
  // relay's DNS answers (0 when it gives none).
  std::string observed;
  uint16_t dns_port = 0;
  bool operator==(const WelcomeFrame&) const = default;
};
struct SendPacketFrame {
  Key to{};
  std::vector<uint8_t> packet;
  bool operator==(const SendPacketFrame&) const = default;
};
struct RecvPacketFrame {
  Key from{};
  std::vector<uint8_t> packet;
  bool operator==(const RecvPacketFrame&) const = default;
};
struct PeerGoneFrame {
  Key key{};
  bool operator==(const PeerGoneFrame&) const = default;
};
// One address where a computer may be reached: IPv4 or IPv6 with a port.
struct Candidate {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};
// From a client: the key is where the list goes. From the server: the key it came from.
struct CandidatesFrame {
  Key key{};
  std::vector<Candidate> candidates;
  bool operator==(const CandidatesFrame&) const = default;
};
struct PublishFrame {
  std::vector<uint8_t> record;
  bool operator==(const PublishFrame&) const = default;
};
struct PingFrame {
  uint64_t data = 0;
  bool operator==(const PingFrame&) const = default;
};
struct PongFrame {
  uint64_t data = 0;
  bool operator==(const PongFrame&) const = default;
};
struct ThrottleFrame {
  // The rate the server allows this client, bytes per second.
  uint64_t rate = 0;
  bool operator==(const ThrottleFrame&) const = default;
};

using Frame = std::variant<ChallengeFrame, ProofFrame, WelcomeFrame, SendPacketFrame, RecvPacketFrame, PeerGoneFrame,
                           CandidatesFrame, PublishFrame, PingFrame, PongFrame, ThrottleFrame>;

FrameType type_of(const Frame& frame);

// Appends one frame to `out`.
void encode(const Frame& frame, std::vector<uint8_t>& out);
std::vector<uint8_t> encode(const Frame& frame);
// The two frames of the packet path, written without building a frame value first.
void encode_send(const Key& to, std::span<const uint8_t> packet, std::vector<uint8_t>& out);
void encode_recv(const Key& from, std::span<const uint8_t> packet, std::vector<uint8_t>& out);

// Reads one payload of a known type; fails on a payload that does not fit the type.
marrowvane_core::Result<Frame> decode_payload(uint8_t type, std::span<const uint8_t> payload);

// Cuts frames out of a byte stream. Feed it what arrives; take frames until it has none. A
// failure (an unknown type, an oversize length, a malformed payload) is final: the stream can no
// longer be trusted and must be closed.
class FrameReader {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The next whole frame, none while one is incomplete, or the failure.
  marrowvane_core::Result<std::optional<Frame>> next();
  // Bytes fed and not yet taken.
  size_t buffered() const { return buffer_.size() - start_; }
  // Whether `next` would give a frame or a failure without more bytes.
  bool ready() const;

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

// The bytes a client signs: the context text, the challenge, and the TLS exporter value (empty
// over plain HTTP).
std::vector<uint8_t> proof_message(const Challenge& challenge, std::span<const uint8_t> exporter);

// The relay URL's path for the upgrade request: "/" for none, the query dropped.
std::string upgrade_path(std::string_view url);

}  // namespace marrowvane_transport::relay
