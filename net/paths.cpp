// What the rest of the program cares about in a connection's selected path.
#include <algorithm>

#include "core/cable/tethers.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/relay_url.h"
#include "net/net.h"
#include "transport/relay/defaults.h"

namespace marrowvane_net {
namespace {

using marrowvane_transport::PathInfo;
using marrowvane_transport::RemoteAddr;

// The host of a URL: between "://" (or the start) and the first "/", "?" or "#", without any
// user part and port. Empty when there is none.
std::string_view url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 literal keeps its brackets so that its colons are not taken for a port:
  // "[::1]:80" gives "[::1]". When no "]" follows, npos + 1 wraps to zero and the host is empty.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// Relay paths and the cable both use the extra transport. Only an address that reads as a relay
// URL counts as a relay.
bool is_relay_path(const PathInfo& p) {
  return p.remote.kind == RemoteAddr::Kind::Extra && is_relay_url(p.remote.extra);
}

}  // namespace

// For IPv4, only the first four bytes of `ip` are used.
IpAddr ip_of(const marrowvane_transport::SocketAddr& a) {
  return a.v6 ? IpAddr::v6(a.ip) : IpAddr::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
}

bool is_relay_url(std::string_view text) { return marrowvane_core::read_relay_url(text).has_value(); }

// Trailing dots are stripped and ASCII letters are lowered before comparing, so "R.H." and "r.h"
// are the same host. A missing host or an empty public domain gives false.
bool is_public_relay(std::string_view url) {
  std::string host(url_host(url));
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host.empty()) return false;
  auto domain = marrowvane_transport::public_relay_domain();
  if (domain.empty()) return false;
  if (host == domain) return true;
  // A subdomain must be separated by a dot. With the domain "r.io", "x.r.io" matches but "xr.io"
  // does not.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

Link link_of(const Connection& connection) {
  Link link;
  auto path = connection.selected_path();
  // With no selected path yet, the link is left at its defaults.
  if (!path) return link;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(path->rtt).count();
  // A negative duration becomes zero before the unsigned cast, so it cannot wrap to a huge
  // round-trip time. `clamp_rtt` then bounds the value.
  link.rtt_ms = Link::clamp_rtt(static_cast<uint64_t>(std::max<int64_t>(ms, 0)));
  if (is_relay_path(*path)) {
    link.direct = false;
    link.public_relay = is_public_relay(path->remote.extra);
  } else {
    link.direct = true;
    // The extra transport is the cable; a UDP path is one when it runs over a phone's tether.
    link.cable = path->remote.kind == RemoteAddr::Kind::Extra ||
                 (path->remote.kind == RemoteAddr::Kind::Direct &&
                  cable::Tethers::carries_now(std::nullopt, SocketAddr{ip_of(path->remote.addr), path->remote.addr.port,
                                                                       path->remote.addr.scope_id}));
  }
  return link;
}

// A relayed route names the relay host, or the whole address when no host can be cut out. A direct
// route has `lan` set only for a UDP address, so a cable path leaves it unset.
history::Route route_of(const Connection& connection) {
  history::Route route;
  auto path = connection.selected_path();
  if (!path) return route;
  if (is_relay_path(*path)) {
    std::string_view host = url_host(path->remote.extra);
    route.relay = std::string(host.empty() ? std::string_view(path->remote.extra) : host);
    route.direct = false;
    return route;
  }
  route.direct = true;
  if (path->remote.kind == RemoteAddr::Kind::Direct) route.lan = history::on_this_network(ip_of(path->remote.addr));
  return route;
}

Ground ground_of(const Connection& connection) {
  // Near means a cable link or an address on this network. An unset `lan` counts as far.
  if (link_of(connection).cable || route_of(connection).lan == true) return Ground::Near;
  return Ground::Far;
}

}  // namespace marrowvane_net
