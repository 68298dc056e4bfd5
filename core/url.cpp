/*
 * Splits an address into its authority and the host and port in it, returning views into the given
 * text rather than copies. host chains authority and host_port, and host_port reads any port
 * through port_number.
 */
#include "core/url.h"

namespace marrowvane_core::url {

std::optional<uint16_t> port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // The limit is checked after each digit, so a long run of digits stops at the first value past
    // 65535 and never overflows: "65536" fails.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string_view authority(std::string_view url) {
  if (size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

std::optional<HostPort> host_port(std::string_view text) {
  // The last '@' ends the user part, so an '@' inside that part is dropped as well.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(1, close - 1);
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return HostPort{host, std::nullopt, true};
    if (after.front() != ':') return std::nullopt;
    auto port = port_number(after.substr(1));
    if (!port) return std::nullopt;
    return HostPort{host, port, true};
  }
  const size_t colon = text.rfind(':');
  // Two or more colons without brackets make the whole text a host: "a:b:c" has no port.
  if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos)
    return HostPort{text, std::nullopt, false};
  auto port = port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{text.substr(0, colon), port, false};
}

std::optional<std::string_view> host(std::string_view url) {
  auto parts = host_port(authority(url));
  if (!parts || (!parts->bracketed && parts->host.find(':') != std::string_view::npos)) return std::nullopt;
  return parts->host;
}

}  // namespace marrowvane_core::url
