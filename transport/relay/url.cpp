/*
 * Parses a relay URL into a TLS flag and default port chosen by its scheme, a host, an optional
 * explicit port and a path, failing with a message at the first rule broken.
 */
#include "transport/relay/url.h"

#include <charconv>

#include "transport/relay/frames.h"

namespace marrowvane_transport::relay {

using marrowvane_core::fail;
using marrowvane_core::Result;

Result<RelayUrl> read_relay_url(std::string_view text) {
  RelayUrl url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    url.port = 443;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    url.port = 80;
    rest = text.substr(7);
  } else {
    return fail("a relay URL starts with http:// or https://");
  }
  // The authority ends at the first '/', '?' or '#'; with none, the whole rest is the authority.
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail("a relay URL carries no user name");
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("unclosed IPv6 address in a relay URL");
    url.host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return fail("malformed relay URL");
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return fail("a relay URL names a host");
  for (char c : url.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '%' || c == '\\') return fail("malformed relay host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must be digits; 0 and anything over 65535 are refused.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return fail("malformed relay port");
    url.port = static_cast<uint16_t>(value);
  }
  url.path = upgrade_path(text);
  return url;
}

}  // namespace marrowvane_transport::relay
