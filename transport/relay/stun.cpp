/*
 * Builds and parses the two STUN Binding messages the relay exchanges: a request padded to a fixed
 * size, and a success answer carrying the sender's address masked as XOR-MAPPED-ADDRESS. Builders
 * start from header(), append attributes with put16/put32, and call set_length last to fill in the
 * body length. Readers pass the datagram through is_message, which checks type, cookie and length,
 * before reading anything past the header.
 */
#include "transport/relay/stun.h"

#include <cstring>

namespace marrowvane_transport::relay {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPadding = 0x0026;

uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

std::vector<uint8_t> header(uint16_t type, const TransactionId& id) {
  std::vector<uint8_t> out;
  put16(out, type);
  put16(out, 0);
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}
void set_length(std::vector<uint8_t>& out) {
  auto length = static_cast<uint16_t>(out.size() - kStunHeaderBytes);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
}

// A STUN message of this type: the header's rules and a length that matches the datagram.
bool is_message(std::span<const uint8_t> d, uint16_t type) {
  // The 20-byte floor comes before any field read, so the header reads below stay in bounds;
  // anything over 1500 bytes is refused outright.
  if (d.size() < kStunHeaderBytes || d.size() > 1500) return false;
  if (u16_at(d, 0) != type || u32_at(d, 4) != kMagicCookie) return false;
  size_t length = u16_at(d, 2);
  return length % 4 == 0 && length + kStunHeaderBytes == d.size();
}

// The key XOR-MAPPED-ADDRESS is masked with: the cookie, then the transaction.
std::array<uint8_t, 16> mask_of(const TransactionId& id) {
  // The first four bytes are kMagicCookie in network order; an IPv4 address is masked by these
  // alone, an IPv6 one by all 16.
  std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, id.data(), id.size());
  return mask;
}

}  // namespace

std::vector<uint8_t> stun_binding_request(const TransactionId& id) {
  auto out = header(kBindingRequest, id);
  // 24 bytes: 48 in all, minus the 20-byte header and the padding attribute's own 4-byte type and
  // length, so the body length comes to 28.
  size_t pad = kStunRequestBytes - kStunHeaderBytes - 4;
  put16(out, kPadding);
  put16(out, static_cast<uint16_t>(pad));
  out.insert(out.end(), pad, 0);
  set_length(out);
  return out;
}

std::optional<TransactionId> read_stun_binding_request(std::span<const uint8_t> datagram) {
  if (!is_message(datagram, kBindingRequest)) return std::nullopt;
  TransactionId id;
  std::memcpy(id.data(), datagram.data() + 8, id.size());
  return id;
}

std::vector<uint8_t> stun_binding_response(const TransactionId& id, const SocketAddr& seen) {
  auto out = header(kBindingSuccess, id);
  auto mask = mask_of(id);
  size_t ip_bytes = seen.v6 ? 16 : 4;
  put16(out, kXorMappedAddress);
  // The value is a reserved byte, the family (1 for IPv4, 2 for IPv6), the masked port and the
  // masked address: 8 or 20 bytes, so an answer is 32 or 44 bytes, within a 48-byte request.
  put16(out, static_cast<uint16_t>(4 + ip_bytes));
  out.push_back(0);
  out.push_back(seen.v6 ? 2 : 1);
  // The port is masked with the cookie's top 16 bits, 0x2112: port 8080 (0x1F90) goes out as
  // 0x3E82.
  put16(out, static_cast<uint16_t>(seen.port ^ (kMagicCookie >> 16)));
  for (size_t i = 0; i < ip_bytes; ++i) out.push_back(seen.ip[i] ^ mask[i]);
  set_length(out);
  return out;
}

std::optional<SocketAddr> read_stun_binding_response(std::span<const uint8_t> d, const TransactionId& id) {
  if (!is_message(d, kBindingSuccess) || std::memcmp(d.data() + 8, id.data(), id.size()) != 0) return std::nullopt;
  auto mask = mask_of(id);
  size_t at = kStunHeaderBytes;
  // The first XOR-MAPPED-ADDRESS of at least 8 bytes decides the result; one with an unknown
  // family or a mismatched length rejects the whole answer rather than trying later attributes,
  // and an attribute running past the datagram ends the search.
  while (at + 4 <= d.size()) {
    uint16_t type = u16_at(d, at);
    size_t length = u16_at(d, at + 2);
    size_t value = at + 4;
    if (value + length > d.size()) return std::nullopt;
    if (type == kXorMappedAddress && length >= 8) {
      uint8_t family = d[value + 1];
      size_t ip_bytes = family == 1 ? 4 : family == 2 ? 16 : 0;
      if (ip_bytes == 0 || length != 4 + ip_bytes) return std::nullopt;
      SocketAddr a;
      a.v6 = family == 2;
      a.port = static_cast<uint16_t>(u16_at(d, value + 2) ^ (kMagicCookie >> 16));
      for (size_t i = 0; i < ip_bytes; ++i) a.ip[i] = d[value + 4 + i] ^ mask[i];
      return a;
    }
    at = value + (length + 3) / 4 * 4;  // attributes are padded to 4 bytes
  }
  return std::nullopt;
}

}  // namespace marrowvane_transport::relay
