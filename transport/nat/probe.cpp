/*
 * Writes a probe as type byte, 16-byte nonce and 32-byte key, 49 bytes in all. Reading takes only
 * datagrams of exactly that length whose first byte is kProbeAsk or kProbeAnswer, so what
 * write_probe makes, read_probe gives back unchanged.
 */
#include "transport/nat/probe.h"

#include <algorithm>

namespace marrowvane_transport::nat {

std::vector<uint8_t> write_probe(const Probe& probe) {
  std::vector<uint8_t> out;
  out.reserve(kProbeBytes);
  out.push_back(probe.answer ? kProbeAnswer : kProbeAsk);
  out.insert(out.end(), probe.nonce.begin(), probe.nonce.end());
  out.insert(out.end(), probe.key.begin(), probe.key.end());
  return out;
}

std::optional<Probe> read_probe(std::span<const uint8_t> datagram) {
  if (datagram.size() != kProbeBytes) return std::nullopt;
  if (datagram[0] != kProbeAsk && datagram[0] != kProbeAnswer) return std::nullopt;
  Probe p;
  p.answer = datagram[0] == kProbeAnswer;
  std::copy_n(datagram.begin() + 1, p.nonce.size(), p.nonce.begin());
  std::copy_n(datagram.begin() + 1 + p.nonce.size(), p.key.size(), p.key.begin());
  return p;
}

}  // namespace marrowvane_transport::nat
