// Handshake and trust-group messages, and the lenient readers of versions and relay addresses
// that arrive from other computers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device.h"
#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// The protocol version this build speaks, and its ALPN identifier.
inline constexpr uint16_t kProtocolVersion = 4;
inline constexpr std::string_view kAlpn = "marrowvane/4";

// The kind byte that opens an extra stream of a peer connection.
enum class StreamKind : uint8_t { Blobs = 0, Video = 1, Tunnel = 2, Probe = 3 };

// "Blobs", "Video", "Tunnel" or "Probe".
std::string_view name(StreamKind kind);
// The kind of a header's kind byte; none for a byte that names no kind.
std::optional<StreamKind> stream_kind_of(uint8_t byte);

// One member of a trust-group roster.
struct RosterEntry {
  std::string id;
  // Cleaned of control and invisible characters on reading.
  std::string name;
  std::optional<std::string> relay;
  // Milliseconds since the Unix epoch when the sender paired with the member; 0 when unknown.
  uint64_t since = 0;
  bool operator==(const RosterEntry&) const = default;
};

// One computer forgotten in the trust group.
struct Forgotten {
  std::string id;
  // Milliseconds since the Unix epoch.
  uint64_t at = 0;
  bool operator==(const Forgotten&) const = default;
  auto operator<=>(const Forgotten&) const = default;
};

Status read_json(const json::Value& v, RosterEntry& out);
void write_json(json::Writer& w, const RosterEntry& e);
Status read_json(const json::Value& v, Forgotten& out);
void write_json(json::Writer& w, const Forgotten& f);

namespace body {

struct Hello {
  // The protocol version the sender speaks on this connection.
  uint16_t version = kProtocolVersion;
  device::DeviceInfo device;
  // Where the sender can be reached through a relay server now.
  std::optional<std::string> relay;
  // The sender's id before its key was replaced.
  std::optional<std::string> legacy_id;
  bool direct_redial = false;
  bool operator==(const Hello&) const = default;
};

struct Auth {
  // The sender holds a pairing request for the receiver.
  bool request = false;
  bool operator==(const Auth&) const = default;
};

struct Ready {
  std::vector<RosterEntry> roster;
  bool operator==(const Ready&) const = default;
};

struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};

Status read_json(const json::Value& v, Hello& out);
void write_json(json::Writer& w, const Hello& b);
Status read_json(const json::Value& v, Auth& out);
void write_json(json::Writer& w, const Auth& b);
Status read_json(const json::Value& v, Ready& out);
void write_json(json::Writer& w, const Ready& b);
Status read_json(const json::Value& v, Rejected& out);
void write_json(json::Writer& w, const Rejected& b);

}  // namespace body

// The protocol version of an ALPN identifier "marrowvane/<digits>"; none for anything else.
std::optional<uint16_t> version_of_alpn(std::string_view alpn);

// The refusal a computer sends to a peer that speaks an older protocol.
std::string outdated_text(std::string_view app_version, uint16_t protocol);
// Reads that refusal back: the protocol version and application version it names; none for
// any other text.
std::optional<std::pair<uint16_t, std::string>> read_outdated(std::string_view text);

// The relay address as given when it is an http or https URL whose JSON string form takes at
// most 512 bytes; none otherwise. Never fails.
std::optional<std::string> relay_url(std::string_view text);
// The field reader behind it: null, or a text that is kept only when acceptable.
Status read_relay(const json::Value& v, std::optional<std::string>& out);

}  // namespace marrowvane_core::protocol
