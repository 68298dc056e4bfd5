// The parts of an address: its authority, and the host and port in it, read the one way the HTTP
// client's guard, the reports and the local proxy read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace marrowvane_core::url {

// What stands between the scheme ("scheme://", when there is one) and the path, query or
// fragment, the user part included.
std::string_view authority(std::string_view url);

// A port written as decimal digits (a '+' before them allowed), at most 65535; none for any other
// text.
std::optional<uint16_t> port_number(std::string_view text);

// An authority's host and port.
struct HostPort {
  std::string_view host;
  // None when no ':' follows the host.
  std::optional<uint16_t> port;
  // The host was written in brackets (an IPv6 address).
  bool bracketed = false;
  bool operator==(const HostPort&) const = default;
};
// The user part dropped and brackets taken off an IPv6 address; a host with more than one ':'
// and no brackets is an IPv6 address written bare, all host; the port is read by port_number.
// None for an empty authority, a bracket that is not closed, anything but a port after the ']',
// or a port that is not one.
std::optional<HostPort> host_port(std::string_view authority);

// The host of "scheme://user@host:port/path?query#fragment" as written, by host_port. None where
// that is none, and for an IPv6 address without its brackets, which a URL never writes bare.
std::optional<std::string_view> host(std::string_view url);

}  // namespace marrowvane_core::url
