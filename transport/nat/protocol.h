// Router port mapping: one UDP port of this computer opened on the router in front of it, so
// that others can reach it from outside. Three ways are tried, each behind this one interface:
// PCP MAP, NAT-PMP and UPnP IGD.
//
// A protocol object is used by one thread at a time (the mapper's); it keeps what it needs to
// renew or delete its mapping (PCP's nonce, UPnP's control URL). Every call blocks for at most
// the request's time-out.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "transport/transport.h"

namespace marrowvane_transport::nat {

enum class MapProtocol { Pcp, NatPmp, Upnp };
std::string_view protocol_name(MapProtocol protocol);

struct MapRequest {
  // The router: the default route's gateway.
  SocketAddr gateway;
  // This computer's address toward the gateway, with the UDP port to open.
  SocketAddr local;
  std::chrono::seconds lifetime{7200};
  // How long one exchange with the router may take, retries included.
  std::chrono::milliseconds timeout{2000};
};

struct Mapping {
  MapProtocol protocol = MapProtocol::Pcp;
  // The router's outside address and the port it opened, forwarding to the request's local one.
  SocketAddr external;
  // What the router granted; the mapping is renewed at half of it.
  std::chrono::seconds lifetime{0};
  bool operator==(const Mapping&) const = default;
};

class MappingProtocol {
 public:
  virtual ~MappingProtocol() = default;
  virtual MapProtocol protocol() const = 0;
  // Maps, or renews the mapping this object made; fails on no answer or a refused one.
  virtual marrowvane_core::Result<Mapping> map(const MapRequest& request) = 0;
  // Deletes the mapping this object made; nothing to do when it made none.
  [[nodiscard]] virtual marrowvane_core::Status unmap(const MapRequest& request) = 0;
};

}  // namespace marrowvane_transport::nat
