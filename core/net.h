// Networking records shared by the membership layer and the windows: IP and socket addresses,
// where an arriving connection comes from, and a computer's pairing question.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::net {

struct IpAddr {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  // An IPv4 address uses the first four bytes; the others stay zero.
  std::array<uint8_t, 16> bytes{};

  static IpAddr v4(const std::array<uint8_t, 4>& a);
  static IpAddr v6(const std::array<uint8_t, 16>& a);
  // Dotted IPv4 (no leading zeros) or any standard IPv6 text.
  static Result<IpAddr> parse(std::string_view text);
  // The IPv4 address inside ::ffff:a.b.c.d, if it is one.
  std::optional<IpAddr> unmapped() const;
  // Dotted IPv4; IPv6 in its shortest form (RFC 5952), lower case.
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;
};

struct SocketAddr {
  IpAddr ip;
  uint16_t port = 0;
  // IPv6 only; 0 for none.
  uint32_t scope_id = 0;

  // "1.2.3.4:80", "[::1]:80" or "[fe80::1%2]:80"; fails with "invalid socket address syntax".
  static Result<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

// Where an arriving connection comes from, without its port: the key of the table that counts
// connections still in the handshake.
struct Origin {
  enum class Kind : uint8_t { Ip, Relay, Cable, Elsewhere };

  Kind kind = Kind::Elsewhere;
  // Ip: an IPv4 address, or an IPv6 /64 prefix with the other 64 bits zero.
  IpAddr ip;
  // Relay: the public key of the computer that came through the relay.
  std::array<uint8_t, 32> key{};
  // Cable: the cable transport's address.
  uint64_t cable_transport = 0;
  std::vector<uint8_t> cable_address;

  // An IPv4-mapped IPv6 address counts as its IPv4 address; any other IPv6 address as its /64.
  static Origin of_ip(const IpAddr& ip);
  static Origin relay(const std::array<uint8_t, 32>& key);
  static Origin cable(uint64_t transport, std::vector<uint8_t> address);
  static Origin elsewhere() { return {}; }

  // Equal when of the same kind with equal contents; IPv4 never equals IPv6.
  bool operator==(const Origin& o) const;
};

struct OriginHash {
  size_t operator()(const Origin& o) const;
};

// The short form of a peer id, for logs.
std::string short_id(std::string_view id);
// The short forms of a map's peer-id keys, in the map's key order: the log line that lists this
// computer's paired computers.
template <class Map>
std::vector<std::string> short_ids(const Map& by_id) {
  std::vector<std::string> out;
  out.reserve(by_id.size());
  for (const auto& entry : by_id) out.push_back(short_id(entry.first));
  return out;
}

// What is known of a computer that speaks another protocol or runs another version.
struct Mismatch {
  std::optional<uint16_t> protocol;
  std::optional<std::string> app_version;

  // Mismatch { protocol: Some(3), app_version: Some("0.1.13") }
  std::string readable() const;
  bool operator==(const Mismatch&) const = default;
};

// The failure that ends a session whose peer speaks another protocol.
struct Skewed {
  Mismatch mismatch;

  // "peer speaks protocol 3, we speak 4", or "peer does not speak protocol 4" when the peer's
  // protocol is unknown.
  std::string message() const;
  // Skewed(Mismatch { … })
  std::string readable() const;
  // The failure value with message() as its text.
  Error error() const;
  bool operator==(const Skewed&) const = default;
};

// A computer's pairing question waiting for this user's answer.
struct Asker {
  std::string name;
  // May be empty.
  std::string os;
  std::optional<std::string> introduced_by;

  // The status field "pair_requests": id -> [Asker, milliseconds since the epoch].
  using Requests = std::map<std::string, std::pair<Asker, uint64_t>>;
  static Result<Requests> deserialize(std::string_view text);
  static Status read_requests(const json::Value& v, Requests& out);
  static void serialize_requests(json::Writer& w, const Requests& requests);
  bool operator==(const Asker&) const = default;
};

Status read_json(const json::Value& v, SocketAddr& out);
void write_json(json::Writer& w, const SocketAddr& a);
Status read_json(const json::Value& v, Asker& out);
void write_json(json::Writer& w, const Asker& a);

}  // namespace marrowvane_core::net
