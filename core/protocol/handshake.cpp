#include "core/protocol/handshake.h"

#include <array>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

namespace {

constexpr std::array<std::string_view, 4> kStreamKindNames = {"Blobs", "Video", "Tunnel", "Probe"};

constexpr std::string_view kAlpnPrefix = "marrowvane/";
constexpr std::string_view kOutdatedPrefix = "it runs Marrowvane ";
constexpr std::string_view kOutdatedProtocol = " (protocol ";
constexpr std::string_view kOutdatedTail = ", which this version cannot talk to";
constexpr size_t kMaxRelayJsonBytes = 512;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decimal digits only, leading zeros allowed, at most 65535.
std::optional<uint16_t> parse_u16_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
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

// One part of a host that looks like an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t n = 0;
  for (char c : part) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    n = n * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return n;
}

// Whether a domain ends in a numeric label, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> parts;
  while (true) {
    auto dot = host.find('.');
    auto part = host.substr(0, dot);
    auto n = ipv4_number(part);
    if (!n) return false;
    parts.push_back(*n);
    if (parts.size() > 4) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return false;
  uint64_t limit = uint64_t{1} << (8 * (5 - parts.size()));
  return parts.back() < limit;
}

bool valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  for (char c : inner)
    if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return false;
  return inner.find(':') != std::string_view::npos;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The host of a URL with an http or https scheme, by the rules of the URL standard that
// matter for a relay address: not empty, no forbidden code points, a numeric host a valid
// IPv4 address, a bracketed host an IPv6 address.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  std::string decoded;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hex_value(host[i + 1]) >= 0 && hex_value(host[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  if (decoded.empty()) return false;
  for (unsigned char c : decoded) {
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
      case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
      case '[': case '\\': case ']': case '^': case '|':
        return false;
      default:
        break;
    }
  }
  if (ends_in_number(decoded)) return valid_ipv4(decoded);
  return true;
}

bool parses_as_web_url(std::string_view text) {
  // The URL standard trims C0 controls and spaces at both ends and drops tabs and newlines.
  std::string s;
  {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    for (size_t i = b; i < e; ++i)
      if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') s += text[i];
  }
  if (s.empty() || !is_alpha(s[0])) return false;
  size_t colon = 0;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) scheme += lower(s[i]);
  if (scheme != "http" && scheme != "https") return false;
  size_t p = colon + 1;
  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  size_t end = p;
  while (end < s.size() && s[end] != '/' && s[end] != '\\' && s[end] != '?' && s[end] != '#') ++end;
  std::string_view authority(s.data() + p, end - p);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (!port.empty() && !parse_u16_digits(port)) return false;
  return valid_host(host);
}

}  // namespace

std::string_view name(StreamKind kind) { return kStreamKindNames[static_cast<size_t>(kind) % 4]; }

std::optional<StreamKind> stream_kind_of(uint8_t byte) {
  if (byte < kStreamKindNames.size()) return static_cast<StreamKind>(byte);
  return std::nullopt;
}

std::optional<uint16_t> version_of_alpn(std::string_view alpn) {
  if (alpn.size() <= kAlpnPrefix.size() || alpn.substr(0, kAlpnPrefix.size()) != kAlpnPrefix) return std::nullopt;
  return parse_u16_digits(alpn.substr(kAlpnPrefix.size()));
}

std::string outdated_text(std::string_view app_version, uint16_t protocol) {
  return fmt::format("it runs Marrowvane {} (protocol {}), which this version cannot talk to: update this computer to connect",
                     app_version, protocol);
}

std::optional<std::pair<uint16_t, std::string>> read_outdated(std::string_view text) {
  if (text.substr(0, kOutdatedPrefix.size()) != kOutdatedPrefix) return std::nullopt;
  auto rest = text.substr(kOutdatedPrefix.size());
  auto open = rest.find(kOutdatedProtocol);
  if (open == std::string_view::npos) return std::nullopt;
  auto version = rest.substr(0, open);
  auto after = rest.substr(open + kOutdatedProtocol.size());
  auto close = after.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto number = after.substr(0, close);
  if (after.substr(close + 1, kOutdatedTail.size()) != kOutdatedTail) return std::nullopt;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  auto protocol = parse_u16_digits(number);
  if (!protocol) return std::nullopt;
  return std::make_pair(*protocol, std::string(version));
}

std::optional<std::string> relay_url(std::string_view text) {
  if (json_string_length(text) > kMaxRelayJsonBytes) return std::nullopt;
  if (!parses_as_web_url(text)) return std::nullopt;
  return std::string(text);
}

Status read_relay(const json::Value& v, std::optional<std::string>& out) {
  std::optional<std::string> text;
  if (auto s = json::read(v, text); !s) return s;
  out = text ? relay_url(*text) : std::nullopt;
  return {};
}

Status read_json(const json::Value& v, RosterEntry& out) {
  auto s = json::RecordReader(v, "struct RosterEntry")
               .field("id", out.id)
               .field("name", out.name)
               .field_or_with("relay", out.relay, &read_relay)
               .field_or("since", out.since)
               .finish();
  if (s) out.name = device::clip_name(out.name);
  return s;
}

void write_json(json::Writer& w, const RosterEntry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("name", e.name);
  w.field("relay", e.relay);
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
