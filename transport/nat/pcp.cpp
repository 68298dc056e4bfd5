/*
 * Builds and reads PCP MAP messages byte by byte and sends them through PcpMapper. pcp_map_request
 * lays out the 60-byte request big-endian, with every address in 16-byte form. read_pcp_map_answer
 * checks version, size, opcode, nonce, protocol and port before the result code. PcpMapper::map
 * makes a nonce on first use and keeps it and the granted outside address for renewals. unmap
 * sends the same nonce with lifetime zero and then forgets both. exchange sends to the gateway at
 * kPcpPort and decides which answers end the wait.
 */
#include "transport/nat/pcp.h"

#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

#include "transport/nat/udp_exchange.h"

namespace marrowvane_transport::nat {

using marrowvane_core::fail;
using marrowvane_core::failf;
using marrowvane_core::Result;
using marrowvane_core::Status;

namespace {

constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kPcpOpMap = 1;
// Answers set this bit in the opcode byte, so a MAP answer carries 0x81.
constexpr uint8_t kPcpAnswerBit = 0x80;
// The IP protocol number of UDP.
constexpr uint8_t kUdp = 17;

// Big-endian: 5351 is written 0x14 0xe7.
void put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

// PCP writes every address in 16 bytes, IPv4 as ::ffff:a.b.c.d.
void put_ip(uint8_t* at, const SocketAddr& a) {
  if (a.v6) {
    std::memcpy(at, a.ip.data(), 16);
    return;
  }
  std::memset(at, 0, 10);
  at[10] = at[11] = 0xff;
  std::memcpy(at + 12, a.ip.data(), 4);
}
SocketAddr get_ip(const uint8_t* at, uint16_t port) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Anything without the ::ffff: prefix is read as IPv6.
  if (std::memcmp(at, kMappedPrefix, 12) == 0) return SocketAddr::v4_addr({at[12], at[13], at[14], at[15]}, port);
  SocketAddr a;
  a.v6 = true;
  std::memcpy(a.ip.data(), at, 16);
  a.port = port;
  return a;
}

std::string_view pcp_result_name(uint8_t code) {
  static constexpr std::string_view kNames[] = {"SUCCESS",           "UNSUPP_VERSION",   "NOT_AUTHORIZED",
                                                "MALFORMED_REQUEST", "UNSUPP_OPCODE",    "UNSUPP_OPTION",
                                                "MALFORMED_OPTION",  "NETWORK_FAILURE",  "NO_RESOURCES",
                                                "UNSUPP_PROTOCOL",   "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
                                                "ADDRESS_MISMATCH",  "EXCESSIVE_REMOTE_PEERS"};
  // The table holds codes 0 to 13; any higher code reads as unknown.
  return code < std::size(kNames) ? kNames[code] : "unknown";
}

bool is_unspecified(const SocketAddr& a) {
  // An IPv4 address looks only at its first four bytes.
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (a.ip[i] != 0) return false;
  return true;
}

}  // namespace

std::string_view protocol_name(MapProtocol protocol) {
  switch (protocol) {
    case MapProtocol::Pcp: return "PCP";
    case MapProtocol::NatPmp: return "NAT-PMP";
    case MapProtocol::Upnp: return "UPnP IGD";
  }
  return "?";
}

std::array<uint8_t, kPcpMapBytes> pcp_map_request(const PcpMapRequest& r) {
  std::array<uint8_t, kPcpMapBytes> out{};
  uint8_t* p = out.data();
  // Offsets: 0 version, 1 opcode, 4 lifetime, 8 client address, 24 nonce, 36 protocol, 40 internal
  // port, 42 suggested port, 44 suggested address; bytes 2-3 and 37-39 stay zero.
  p[0] = kPcpVersion;
  p[1] = kPcpOpMap;
  put32(p + 4, r.lifetime);
  put_ip(p + 8, r.client);
  std::memcpy(p + 24, r.nonce.data(), r.nonce.size());
  p[36] = kUdp;
  put16(p + 40, r.client.port);
  // Without a suggestion, a default SocketAddr of the client's family is written, so an IPv4
  // client still gets the ::ffff: form.
  SocketAddr any;
  any.v6 = r.client.v6;
  const SocketAddr& suggested = r.suggested ? *r.suggested : any;
  put16(p + 42, suggested.port);
  put_ip(p + 44, suggested);
  return out;
}

Result<PcpMapAnswer> read_pcp_map_answer(std::span<const uint8_t> answer, const PcpMapRequest& request) {
  if (answer.size() < 4) return fail("the PCP answer is too short");
  const uint8_t* p = answer.data();
  // A router that speaks another version answers with its own and UNSUPP_VERSION.
  if (p[0] != kPcpVersion) return failf("the router speaks PCP version {}", p[0]);
  // Only between 60 and 1100 bytes and a multiple of 4 passes; this comes before any field past
  // byte 3 is read.
  if (answer.size() < kPcpMapBytes || answer.size() > kPcpMaxBytes || answer.size() % 4 != 0)
    return failf("a PCP answer of {} bytes", answer.size());
  if (p[1] != (kPcpAnswerBit | kPcpOpMap)) return fail("the PCP answer is not a MAP answer");
  // Nonce, protocol and port are matched before the result code, so a refusal is reported only
  // when it answers this request.
  if (std::memcmp(p + 24, request.nonce.data(), request.nonce.size()) != 0)
    return fail("the PCP answer is for another request");
  if (p[36] != kUdp || get16(p + 40) != request.client.port) return fail("the PCP answer is for another port");
  if (p[3] != 0) return failf("the router refused the mapping: {}", pcp_result_name(p[3]));
  PcpMapAnswer out;
  out.lifetime = get32(p + 4);
  out.epoch = get32(p + 8);
  out.external = get_ip(p + 44, get16(p + 42));
  // A deletion may be answered with lifetime 0 and no address, so its checks stop here.
  if (request.lifetime == 0) return out;
  if (out.lifetime == 0) return fail("the router granted the mapping no time");
  if (out.external.port == 0 || is_unspecified(out.external)) return fail("the router named no outside address");
  return out;
}

Result<PcpMapAnswer> PcpMapper::exchange(const MapRequest& request, const PcpMapRequest& map) {
  auto to = request.gateway;
  to.port = kPcpPort;
  const auto bytes = pcp_map_request(map);
  std::optional<Result<PcpMapAnswer>> heard;
  auto exchanged = exchange_udp(to, bytes, request.timeout, [&](std::span<const uint8_t> answer) {
    auto read = read_pcp_map_answer(answer, map);
    // A router of another version, or a refusal of this very request, ends the wait; a stray
    // answer to an older request does not, though it is told if nothing better comes.
    bool ours = answer.size() >= kPcpMapBytes && std::memcmp(answer.data() + 24, map.nonce.data(), 12) == 0;
    // ours means the nonce at offset 24 matches, even in a refusal. heard keeps the last reading,
    // so when time runs out a stray answer's error is returned instead of the time-out.
    bool final = read || ours || (!answer.empty() && answer[0] != kPcpVersion);
    heard = std::move(read);
    return final ? Heard::Done : Heard::Ignored;
  });
  if (exchanged || heard) return heard ? std::move(*heard) : fail("no PCP answer");
  return fail(exchanged.error().context("no PCP answer from the gateway"));
}

Result<Mapping> PcpMapper::map(const MapRequest& request) {
  // The nonce is made once and kept until unmap, so renewals name the same mapping.
  if (!nonce_) {
    PcpNonce n;
    randombytes_buf(n.data(), n.size());
    nonce_ = n;
  }
  PcpMapRequest m;
  m.client = request.local;
  m.nonce = *nonce_;
  // The asked lifetime, e.g. 7200 seconds, is sent as is; the mapping records what the router
  // granted.
  m.lifetime = static_cast<uint32_t>(request.lifetime.count());
  // A renewal asks for what it has, so the outside port stays the same.
  m.suggested = external_;
  auto answer = exchange(request, m);
  if (!answer) return fail(answer.error().context("PCP could not map the port"));
  external_ = answer->external;
  return Mapping{MapProtocol::Pcp, answer->external, std::chrono::seconds(answer->lifetime)};
}

Status PcpMapper::unmap(const MapRequest& request) {
  if (!nonce_) return {};
  PcpMapRequest m;
  m.client = request.local;
  m.nonce = *nonce_;
  m.lifetime = 0;
  auto answer = exchange(request, m);
  // Nonce and address are forgotten even on failure, so the next map asks afresh with a new nonce.
  nonce_.reset();
  external_.reset();
  if (!answer) return fail(answer.error().context("PCP could not delete the mapping"));
  return {};
}

}  // namespace marrowvane_transport::nat
