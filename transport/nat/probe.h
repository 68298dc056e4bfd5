// Hole-punching probes: small UDP datagrams sent from the QUIC socket to a peer's candidate
// addresses, each answered with its nonce echoed. Their first byte keeps them apart from QUIC
// (whose first byte always has one of its two top bits set) and from STUN (0x00 or 0x01), so
// one socket carries all three.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace marrowvane_transport::nat {

inline constexpr uint8_t kProbeAsk = 0x2c;
inline constexpr uint8_t kProbeAnswer = 0x2d;
// Type, nonce, the sender's key. An answer is exactly as long as what it answers, so a probe
// with a forged sender gains nothing by being reflected.
inline constexpr size_t kProbeBytes = 1 + 16 + 32;

struct Probe {
  bool answer = false;
  std::array<uint8_t, 16> nonce{};
  // The Ed25519 key of the computer that sent it; only a hint: a path found by probes carries
  // nothing until QUIC has validated it.
  std::array<uint8_t, 32> key{};
  bool operator==(const Probe&) const = default;
};

// Whether a datagram's first byte says it is a probe or STUN rather than QUIC.
inline bool is_quic_datagram(std::span<const uint8_t> datagram) {
  return !datagram.empty() && (datagram[0] & 0xc0) != 0;
}

std::vector<uint8_t> write_probe(const Probe& probe);
// A probe or its answer; none for anything else (wrong length or first byte).
std::optional<Probe> read_probe(std::span<const uint8_t> datagram);

}  // namespace marrowvane_transport::nat
