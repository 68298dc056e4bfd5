/*
 * Parses, prints and compares the network addresses the program passes around, and reads and
 * writes a few small records as JSON. IpAddr keeps both families in one 16-byte array.
 * SocketAddr's parser relies on IpAddr's parsers. Origin turns an address, a relay key or a cable
 * address into a hashable key, and OriginHash hashes it consistently with Origin's equality.
 * Mismatch and Skewed describe a protocol version gap as readable text and as an Error. Asker
 * holds pending pairing requests and reads and writes them as a JSON map.
 */
#include "core/net.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/identity.h"
#include "core/json/json.h"
#include "core/protocol/handshake.h"
#include "core/protocol/readable.h"
#include "core/wake.h"

namespace marrowvane_core::net {

namespace {

// Every failure of SocketAddr::parse returns this one text, whatever part was malformed, so a
// caller cannot tell a bad port from a bad host.
constexpr std::string_view kBadSocketAddr = "invalid socket address syntax";

std::optional<IpAddr> parse_v6(std::string_view text) {
  // inet_pton wants a terminated string; the longest IPv6 text is 45 characters.
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string copy(text);
  std::array<uint8_t, 16> bytes{};
  // inet_pton returns 1 only on success; both 0 (text that is not IPv6) and -1 become nullopt.
  if (inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
  return IpAddr::v6(bytes);
}

// Decimal digits only, within `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // The check runs after each digit, so n stays at most 10×max+9 and cannot wrap a uint64_t. For
    // UINT16_MAX, "65536" fails at its last digit. Leading zeros pass: "0080" gives 80.
    if (n > max) return std::nullopt;
  }
  return n;
}

}  // namespace

// Only the first four bytes are written; the other twelve keep the zeros of a fresh IpAddr, so the
// defaulted equality compares two IPv4 addresses correctly.
IpAddr IpAddr::v4(const std::array<uint8_t, 4>& a) {
  IpAddr ip;
  ip.family = Family::V4;
  std::copy(a.begin(), a.end(), ip.bytes.begin());
  return ip;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& a) {
  IpAddr ip;
  ip.family = Family::V6;
  ip.bytes = a;
  return ip;
}

// A colon alone decides the family: text with one goes to the IPv6 parser, and anything else, the
// empty string included, goes to wake::parse_ipv4. Both failures give the same message.
Result<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto a = wake::parse_ipv4(text);
    if (!a) return fail("invalid IP address syntax");
    return v4(*a);
  }
  auto ip = parse_v6(text);
  if (!ip) return fail("invalid IP address syntax");
  return *ip;
}

std::optional<IpAddr> IpAddr::unmapped() const {
  if (family != Family::V6) return std::nullopt;
  for (size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string IpAddr::to_string() const {
  if (family == Family::V4) return wake::ipv4_text({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (auto inner = unmapped()) return "::ffff:" + inner->to_string();
  std::array<uint16_t, 8> groups{};
  // Groups are big-endian: bytes 0x20 0x01 make group 0x2001.
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups is written as "::"; the first of equal runs.
  size_t best_start = 8, best_len = 0;
  // The scan jumps past each zero run as soon as it is measured, so each group is visited once. A
  // later run replaces the best only when it is strictly longer.
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is still written as 0, e.g. 2001:db8:0:1:1:1:1:1, because best_start 8 never
  // matches an index.
  if (best_len < 2) best_start = 8;
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run, and the loop's ++i moves past it. For 2001:db8::1 (groups
      // 2001,db8,0,0,0,0,0,1): best_start=2 and best_len=5, so i goes from 2 to 6, then to 7.
      i += best_len - 1;
      continue;
    }
    // A colon goes between groups but not after "::", which already ends in one. So a leading run
    // gives "::1", a trailing run gives "fe80::", and all zeros give "::".
    if (!out.empty() && out.back() != ':') out += ':';
    // {:x} writes lower case without leading zeros, so 0x0db8 becomes db8.
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto bad = [] { return fail(std::string(kBadSocketAddr)); };
  SocketAddr a;
  std::string_view port_text;
  // A bracket marks IPv6, and the port must follow "]:" directly: "[::1]" alone and "[::1]x80"
  // both fail.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    std::string_view inside = text.substr(1, close - 1);
    size_t pct = inside.find('%');
    if (pct != std::string_view::npos) {
      // The zone must be a decimal index, so a name such as "%eth0" fails. "%0" gives scope_id 0,
      // which to_string writes as no zone at all.
      auto scope = parse_decimal(inside.substr(pct + 1), UINT32_MAX);
      if (!scope) return bad();
      a.scope_id = static_cast<uint32_t>(*scope);
      inside = inside.substr(0, pct);
    }
    auto ip = parse_v6(inside);
    if (!ip) return bad();
    a.ip = *ip;
    // close + 2 skips "]:". An empty remainder then fails in parse_decimal.
    port_text = text.substr(close + 2);
  } else {
    // Without brackets the first colon splits host from port, so unbracketed IPv6 text is read as
    // an IPv4 host made of whatever precedes its first colon.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return bad();
    auto ip = wake::parse_ipv4(text.substr(0, colon));
    if (!ip) return bad();
    a.ip = IpAddr::v4(*ip);
    port_text = text.substr(colon + 1);
  }
  // Any value from 0 to 65535 is accepted, port 0 included.
  auto port = parse_decimal(port_text, UINT16_MAX);
  if (!port) return bad();
  a.port = static_cast<uint16_t>(*port);
  return a;
}

std::string SocketAddr::to_string() const {
  if (ip.family == IpAddr::Family::V4) return fmt::format("{}:{}", ip.to_string(), port);
  // The zone is written only when non-zero, in the same "%n" form that parse reads.
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

Status read_json(const json::Value& v, SocketAddr& out) {
  // A value that is not a string and a string that does not parse give different JSON errors; the
  // second carries parse's message.
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "socket address"));
  auto a = SocketAddr::parse(v.text());
  if (!a) return tl::unexpected(json::invalid(v, a.error().message()));
  out = *a;
  return {};
}

void write_json(json::Writer& w, const SocketAddr& a) { w.string(a.to_string()); }

// ---------------------------------------------------------------------------------------------

Origin Origin::of_ip(const IpAddr& ip) {
  Origin o;
  o.kind = Kind::Ip;
  if (auto inner = ip.unmapped()) {
    o.ip = *inner;
  } else if (ip.family == IpAddr::Family::V6) {
    // One household or host usually holds a whole /64; counting by it stops one place from
    // posing as many.
    o.ip = ip;
    // Zeroes bytes 8–15: 2001:db8:1:2:aaaa::1 and 2001:db8:1:2::5 both become 2001:db8:1:2::.
    std::fill(o.ip.bytes.begin() + 8, o.ip.bytes.end(), uint8_t{0});
  } else {
    o.ip = ip;
  }
  return o;
}

Origin Origin::relay(const std::array<uint8_t, 32>& key) {
  Origin o;
  o.kind = Kind::Relay;
  o.key = key;
  return o;
}

Origin Origin::cable(uint64_t transport, std::vector<uint8_t> address) {
  Origin o;
  o.kind = Kind::Cable;
  o.cable_transport = transport;
  o.cable_address = std::move(address);
  return o;
}

// Only the fields of the shared kind are compared, so stray values in the other fields of a
// hand-built Origin do not matter. Two Elsewhere origins are always equal.
bool Origin::operator==(const Origin& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Ip:
      return ip == o.ip;
    case Kind::Relay:
      return key == o.key;
    case Kind::Cable:
      return cable_transport == o.cable_transport && cable_address == o.cable_address;
    case Kind::Elsewhere:
      return true;
  }
  return false;
}

// Hashes the same per-kind fields that operator== compares, so equal origins hash alike. The kind
// seeds h, so different kinds with empty contents still start apart.
size_t OriginHash::operator()(const Origin& o) const {
  // A hash-combine step: h is XORed with the value plus a fixed constant and shifted copies of h,
  // so the order of mixing changes the result.
  auto mix = [](size_t h, size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); };
  size_t h = static_cast<size_t>(o.kind);
  auto bytes = [&](const uint8_t* p, size_t n) {
    // A byte run is hashed by std::hash over a string_view of those same bytes, with no copy.
    h = mix(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(p), n)));
  };
  switch (o.kind) {
    case Origin::Kind::Ip:
      h = mix(h, static_cast<size_t>(o.ip.family));
      bytes(o.ip.bytes.data(), o.ip.bytes.size());
      break;
    case Origin::Kind::Relay:
      bytes(o.key.data(), o.key.size());
      break;
    case Origin::Kind::Cable:
      h = mix(h, static_cast<size_t>(o.cable_transport));
      bytes(o.cable_address.data(), o.cable_address.size());
      break;
    case Origin::Kind::Elsewhere:
      break;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------

std::string short_id(std::string_view id) { return std::string(identity::short_(id)); }

std::string Mismatch::readable() const {
  namespace r = protocol::readable;
  return r::record("Mismatch", {{"protocol", r::option(protocol)}, {"app_version", r::option(app_version)}});
}

std::string Skewed::message() const {
  if (mismatch.protocol) return fmt::format("peer speaks protocol {}, we speak {}", *mismatch.protocol, protocol::kProtocolVersion);
  return fmt::format("peer does not speak protocol {}", protocol::kProtocolVersion);
}

std::string Skewed::readable() const { return protocol::readable::tuple("Skewed", {mismatch.readable()}); }

Error Skewed::error() const { return Error(message(), ErrorKind::Unsupported); }

// ---------------------------------------------------------------------------------------------

Status read_json(const json::Value& v, Asker& out) {
  // Reads into a fresh Asker and assigns only after every field has passed, so a failed read
  // leaves out unchanged.
  Asker a;
  auto s = json::RecordReader(v, "struct Asker")
               .field("name", a.name)
               .field("os", a.os)
               .field("introduced_by", a.introduced_by)
               .finish();
  if (!s) return s;
  out = std::move(a);
  return {};
}

void write_json(json::Writer& w, const Asker& a) {
  w.begin_object();
  w.field("name", a.name);
  w.field("os", a.os);
  // introduced_by is left out when absent rather than written as null; os is always written, even
  // when empty.
  if (a.introduced_by) w.field("introduced_by", *a.introduced_by);
  w.end_object();
}

Status Asker::read_requests(const json::Value& v, Requests& out) { return json::read_map_replacing(v, out); }

// A syntax error and a content error both come back as the result's error; nothing partly read is
// returned.
Result<Asker::Requests> Asker::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  Requests out;
  if (auto s = read_requests(*v, out); !s) return tl::unexpected(std::move(s.error()));
  return out;
}

void Asker::serialize_requests(json::Writer& w, const Requests& requests) { w.value(requests); }

}  // namespace marrowvane_core::net
