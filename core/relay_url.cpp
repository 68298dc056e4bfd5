/*
 * Parses and checks relay addresses given as http or https URLs, and writes them back as text.
 * read_relay_url picks the scheme and its default port, splits the authority into host and port,
 * and checks the host with valid_host. It takes the path from relay_url_path. RelayUrl::text
 * reverses this: it adds brackets for IPv6 hosts and leaves out the scheme's default port.
 */
#include "core/relay_url.h"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/hex.h"

namespace marrowvane_core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of a host that looks like an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x1F" gives 31 and "017" gives 15. A lone "0" stays decimal because the prefix needs two
  // characters, and a bare "0x" leaves no digits and reads as 0.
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
    else if (radix == 16 && hex::is_digit(c)) d = hex::digit_value(c);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    n = n * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // This is checked after every digit, so the value never passes 32 bits and cannot overflow.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return n;
}

// Whether a domain ends in a numeric label, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so "example.1." still ends in a number.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  // Labels made only of digits, octal-looking ones included, were taken above. Beyond those, only
  // a valid 0x label counts, so "a.0xg" stays a domain.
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
    // More than four parts fails at once. Fewer are allowed, as in "127.1".
    if (parts.size() > 4) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] > 255) return false;
  // The last part fills the bytes that are left. With 4 parts the limit is 1<<8 = 256, with 2
  // parts it is 1<<24, and a single part may be any 32-bit value.
  uint64_t limit = uint64_t{1} << (8 * (5 - parts.size()));
  return parts.back() < limit;
}

bool valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  // Only hex digits, colons and dots are allowed, with at least one colon. The groups themselves
  // are not counted.
  for (char c : inner)
    if (!(hex::is_digit(c) || c == ':' || c == '.')) return false;
  return inner.find(':') != std::string_view::npos;
}

// The host of a URL with an http or https scheme, by the rules of the URL standard that
// matter for a relay address: not empty, no forbidden code points, a numeric host a valid
// IPv4 address, a bracketed host an IPv6 address.
bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
  std::string decoded;
  for (size_t i = 0; i < host.size(); ++i) {
    // Percent escapes are decoded before the checks, so "%2F" is refused as "/". A "%" without two
    // hex digits after it stays as it is and is then refused.
    if (host[i] == '%' && i + 2 < host.size() && hex::is_digit(host[i + 1]) && hex::is_digit(host[i + 2])) {
      decoded += static_cast<char>(hex::digit_value(host[i + 1]) * 16 + hex::digit_value(host[i + 2]));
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
  // Only a host ending in a numeric label must parse as IPv4: "0x7f.1" does, and "a.b" passes as a
  // domain.
  if (ends_in_number(decoded)) return valid_ipv4(decoded);
  return true;
}

}  // namespace

std::string relay_url_path(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == std::string_view::npos || rest[slash] != '/') return "/";
  auto path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

Result<RelayUrl> read_relay_url(std::string_view text) {
  RelayUrl url;
  std::string_view rest;
  if (ascii::after_prefix_ignoring_case(text, "https://")) {
    url.tls = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (ascii::after_prefix_ignoring_case(text, "http://")) {
    url.port = 80;
    rest = text.substr(7);
  } else {
    return fail("a relay URL starts with http:// or https://");
  }
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // Refusing any "@" keeps user information out of the host.
  if (authority.find('@') != std::string_view::npos) return fail("a relay URL carries no user name");
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address in a relay URL");
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return fail("malformed relay URL");
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("a relay URL names a host");
  if (!valid_host(host)) return fail("malformed relay host");
  // The brackets are dropped from the stored host; text() puts them back whenever the host has a
  // colon.
  url.host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  url.host = ascii::lower(url.host);
  if (!port.empty()) {
    unsigned value = 0;
    // The whole port must be digits in 1..65535, so ":0" and ":80x" fail. An empty port after the
    // colon keeps the default.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("malformed relay port");
    url.port = static_cast<uint16_t>(value);
  }
  url.path = relay_url_path(text);
  return url;
}

std::string RelayUrl::text() const {
  std::string out = tls ? "https://" : "http://";
  out += host.find(':') == std::string::npos ? host : "[" + host + "]";
  // 443 for https and 80 for http are left out.
  if (port != (tls ? 443 : 80)) out += fmt::format(":{}", port);
  out += path;
  return out;
}

}  // namespace marrowvane_core
