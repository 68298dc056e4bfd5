/*
 * Converts socket addresses between text and a 16-byte IP array with a port and a v6 flag, and
 * turns connection close reasons into Errors. parse accepts "[v6]:port" or "v4:port", and
 * to_string writes the same forms back. The error helpers give distinct ErrorKinds so callers test
 * the kind rather than the text, except is_alpn_refusal, which matches text that
 * CloseReason::to_error writes.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "transport/transport.h"

namespace marrowvane_transport {

// Only the first 4 bytes of `ip` are written, and v6 stays false.
SocketAddr SocketAddr::v4_addr(std::array<uint8_t, 4> ip, uint16_t port) {
  SocketAddr a;
  std::memcpy(a.ip.data(), ip.data(), 4);
  a.port = port;
  return a;
}

SocketAddr SocketAddr::loopback_v4(uint16_t port) { return v4_addr({127, 0, 0, 1}, port); }

SocketAddr SocketAddr::loopback_v6(uint16_t port) {
  SocketAddr a;
  a.v6 = true;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto bad = [&] { return marrowvane_core::failf("{} is not a socket address", text); };
  std::string host;
  std::string_view port_text;
  SocketAddr a;
  // The bracketed form needs "]:" right after the address. For "[2001:db8::1]:9" the host is
  // "2001:db8::1" and the port text is "9".
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    a.v6 = true;
  } else {
    // Splits at the last colon, so an unbracketed "::1:80" gives host "::1", which then fails as
    // IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits and at most 65535: "80x" and "65536" are refused.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) return bad();
  a.port = static_cast<uint16_t>(port);
  if (a.v6) {
    auto pct = host.find('%');
    // "fe80::1%eth0" is parsed as "fe80::1", and the scope is lost.
    if (pct != std::string::npos) host.resize(pct);  // scope names are not resolved here
    if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return bad();
  } else if (inet_pton(AF_INET, host.c_str(), a.ip.data()) != 1) {
    return bad();
  }
  return a;
}

std::string SocketAddr::to_string() const {
  // Sized for the longest IPv6 text, which also fits any IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, port);
  }
  inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

std::string RemoteAddr::to_string() const {
  return kind == Kind::Direct ? addr.to_string() : fmt::format("extra:{}", extra);
}

// ConnectionClosed and ApplicationClosed read the same. The final return covers values outside the
// listed enumerators.
std::string_view close_kind_name(CloseKind kind) {
  switch (kind) {
    case CloseKind::VersionMismatch: return "version mismatch";
    case CloseKind::TransportError: return "transport error";
    case CloseKind::ConnectionClosed: return "closed by peer";
    case CloseKind::ApplicationClosed: return "closed by peer";
    case CloseKind::Reset: return "reset by peer";
    case CloseKind::TimedOut: return "timed out";
    case CloseKind::LocallyClosed: return "closed";
    case CloseKind::ConnectionIdsExhausted: return "connection ids exhausted";
  }
  return "closed";
}

// Application and local closes show the code in decimal, and transport-level closes show it in
// hex. For example, ConnectionClosed with code 0x178 and no reason gives "closed by peer
// (transport error 0x178)". Only TimedOut maps to ErrorKind::TimedOut, and every other kind maps
// to Closed.
Error CloseReason::to_error() const {
  std::string text;
  switch (kind) {
    case CloseKind::ApplicationClosed:
    case CloseKind::LocallyClosed:
      text = reason.empty() ? fmt::format("{} (code {})", close_kind_name(kind), code)
                            : fmt::format("{}: {} (code {})", close_kind_name(kind), reason, code);
      break;
    case CloseKind::ConnectionClosed:
    case CloseKind::TransportError:
      text = reason.empty() ? fmt::format("{} (transport error {:#x})", close_kind_name(kind), code)
                            : fmt::format("{}: {} (transport error {:#x})", close_kind_name(kind), reason, code);
      break;
    default:
      text = std::string(close_kind_name(kind));
  }
  return Error(std::move(text), kind == CloseKind::TimedOut ? ErrorKind::TimedOut : ErrorKind::Closed);
}

Error no_address() { return Error("no address to reach the peer at", ErrorKind::NotFound); }

bool is_no_address(const Error& error) { return error.kind() == ErrorKind::NotFound; }

Error not_at_relay(std::string why) { return Error(std::move(why), ErrorKind::NotConnected); }

bool is_not_at_relay(const Error& error) { return error.kind() == ErrorKind::NotConnected; }

// Matches the message to_error writes for a ConnectionClosed or TransportError close with code
// 0x178, so changing that format in to_error changes what this returns.
bool is_alpn_refusal(const Error& error) {
  auto m = error.message();
  return m.find("(transport error 0x178)") != std::string::npos;
}

}  // namespace marrowvane_transport
