/*
 * Turns handshake and trust-group records into JSON and back, and reads the small texts a peer
 * sends outside JSON: the version in an ALPN identifier and the refusal sent to an outdated peer.
 * A relay address on a roster entry or a Hello goes through read_relay, which hands the text to
 * relay_url; an address that fails the length or URL check becomes none instead of failing the
 * whole record. outdated_text and read_outdated form a pair, the reader taking apart exactly the
 * layout the writer produces.
 */
#include "core/protocol/handshake.h"

#include <array>

#include "core/json/json.h"
#include "core/relay_url.h"

namespace marrowvane_core::protocol {

namespace {

// Ordered as the StreamKind values 0 to 3, since stream_kind_of turns a byte into a kind by index
// alone.
constexpr std::array<std::string_view, 4> kStreamKindNames = {"Blobs", "Video", "Tunnel", "Probe"};

constexpr std::string_view kAlpnPrefix = "marrowvane/";
// The fixed pieces of outdated_text's layout, in order; if they drift from its format string,
// read_outdated returns none for every refusal.
constexpr std::string_view kOutdatedPrefix = "it runs Marrowvane ";
constexpr std::string_view kOutdatedProtocol = " (protocol ";
constexpr std::string_view kOutdatedTail = ", which this version cannot talk to";
// Measured on the JSON-escaped form, so a URL with characters that need escaping reaches the limit
// sooner.
constexpr size_t kMaxRelayJsonBytes = 512;

bool is_digit(char c) { return c >= '0' && c <= '9'; }



// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<uint16_t> parse_u16_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so n never grows past 655359 and cannot overflow; "65536" fails
    // on its last digit, while "00080" gives 80.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(n);
}

// The length of a text written as a JSON string, without its quotation marks.
size_t json_string_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') n += 2;
    else if (c < 0x20) n += 6;
    else n += 1;
  }
  return n;
}


}  // namespace

// The modulo keeps the index inside the four-name table for any value the enum holds.
std::string_view name(StreamKind kind) { return kStreamKindNames[static_cast<size_t>(kind) % 4]; }

std::optional<StreamKind> stream_kind_of(uint8_t byte) {
  // Bytes 0 to 3 map straight onto the enum; 4 and above give none.
  if (byte < kStreamKindNames.size()) return static_cast<StreamKind>(byte);
  return std::nullopt;
}

std::optional<uint16_t> version_of_alpn(std::string_view alpn) {
  // At least one character must follow the prefix; an identifier ending in "/4" or "/04" gives 4,
  // while "/+4" or "/4a" gives none.
  if (alpn.size() <= kAlpnPrefix.size() || alpn.substr(0, kAlpnPrefix.size()) != kAlpnPrefix) return std::nullopt;
  return parse_u16_digits(alpn.substr(kAlpnPrefix.size()));
}

// Keep this layout in step with the prefix, protocol and tail constants that read_outdated
// matches.
std::string outdated_text(std::string_view app_version, uint16_t protocol) {
  return fmt::format("it runs Marrowvane {} (protocol {}), which this version cannot talk to: update this computer to connect",
                     app_version, protocol);
}

std::optional<std::pair<uint16_t, std::string>> read_outdated(std::string_view text) {
  if (text.substr(0, kOutdatedPrefix.size()) != kOutdatedPrefix) return std::nullopt;
  auto rest = text.substr(kOutdatedPrefix.size());
  // The first occurrence splits the text, so everything before it becomes the application version.
  auto open = rest.find(kOutdatedProtocol);
  if (open == std::string_view::npos) return std::nullopt;
  auto version = rest.substr(0, open);
  auto after = rest.substr(open + kOutdatedProtocol.size());
  auto close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto number = after.substr(0, close);
  // Only the tail piece right after the closing parenthesis is compared; whatever follows it is
  // ignored. For a rest of "1.2 (protocol 3), which this version cannot talk to: update…" this
  // yields (3, "1.2").
  if (after.substr(close + 1, kOutdatedTail.size()) != kOutdatedTail) return std::nullopt;
  // A single leading plus sign is tolerated; parse_u16_digits rejects any other sign.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  auto protocol = parse_u16_digits(number);
  if (!protocol) return std::nullopt;
  return std::make_pair(*protocol, std::string(version));
}

std::optional<std::string> relay_url(std::string_view text) {
  if (json_string_length(text) > kMaxRelayJsonBytes) return std::nullopt;
  // read_relay_url serves only as a yes-or-no test; the text returned is the one given, unchanged.
  if (!read_relay_url(text)) return std::nullopt;
  return std::string(text);
}

Status read_relay(const json::Value& v, std::optional<std::string>& out) {
  std::optional<std::string> text;
  // Errors from json::read are passed on; only a text that relay_url refuses is softened to none.
  if (auto s = json::read(v, text); !s) return s;
  out = text ? relay_url(*text) : std::nullopt;
  return {};
}

Status read_json(const json::Value& v, RosterEntry& out) {
  // id and name must be present; relay and since may be missing.
  auto s = json::RecordReader(v, "struct RosterEntry")
               .field("id", out.id)
               .field("name", out.name)
               .field_or_with("relay", out.relay, &read_relay)
               .field_or("since", out.since)
               .finish();
  // Applied only when the whole record read without error.
  if (s) out.name = device::clip_name(out.name);
  return s;
}

void write_json(json::Writer& w, const RosterEntry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("name", e.name);
  w.field("relay", e.relay);
  // Zero is left out; since is read with field_or, so a missing key leaves it at 0 and the entry
  // reads back equal.
  if (e.since != 0) w.field("since", e.since);
  w.end_object();
}

Status read_json(const json::Value& v, Forgotten& out) {
  return json::RecordReader(v, "struct Forgotten").field("id", out.id).field("at", out.at).finish();
}

void write_json(json::Writer& w, const Forgotten& f) {
  w.begin_object();
  w.field("id", f.id);
  w.field("at", f.at);
  w.end_object();
}

namespace body {

Status read_json(const json::Value& v, Hello& out) {
  // version, device and legacy_id are required keys; relay is filtered through read_relay, and
  // direct_redial may be missing.
  return json::RecordReader(v, "struct variant Message::Hello")
      .field("version", out.version)
      .field("device", out.device)
      .field_or_with("relay", out.relay, &read_relay)
      .field("legacy_id", out.legacy_id)
      .field_or("direct_redial", out.direct_redial)
      .finish();
}

void write_json(json::Writer& w, const Hello& b) {
  w.begin_object();
  w.field("version", b.version);
  w.field("device", b.device);
  w.field("relay", b.relay);
  w.field("legacy_id", b.legacy_id);
  // Written only when true, matching its field_or read.
  if (b.direct_redial) w.field("direct_redial", true);
  w.end_object();
}

Status read_json(const json::Value& v, Auth& out) {
  return json::RecordReader(v, "struct variant Message::Auth").field_or("request", out.request).finish();
}

void write_json(json::Writer& w, const Auth& b) {
  w.begin_object();
  w.field("request", b.request);
  w.end_object();
}

Status read_json(const json::Value& v, Ready& out) {
  return json::RecordReader(v, "struct variant Message::Ready").field("roster", out.roster).finish();
}

void write_json(json::Writer& w, const Ready& b) {
  w.begin_object();
  w.field("roster", b.roster);
  w.end_object();
}

Status read_json(const json::Value& v, Rejected& out) {
  return json::RecordReader(v, "struct variant Message::Rejected").field("reason", out.reason).finish();
}

void write_json(json::Writer& w, const Rejected& b) {
  w.begin_object();
  w.field("reason", b.reason);
  w.end_object();
}

}  // namespace body
}  // namespace marrowvane_core::protocol
