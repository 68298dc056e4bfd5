// UPnP IGD through miniupnpc: the gateway's device is found by SSDP, only when its description
// is served from the gateway itself, then asked for its outside address and a UDP mapping.
#pragma once

#include <string>

#include "transport/nat/protocol.h"

namespace marrowvane_transport::nat {

class UpnpMapper : public MappingProtocol {
 public:
  MapProtocol protocol() const override { return MapProtocol::Upnp; }
  marrowvane_core::Result<Mapping> map(const MapRequest& request) override;
  [[nodiscard]] marrowvane_core::Status unmap(const MapRequest& request) override;

 private:
  // The device's control point, found once and kept for renewals and the deletion.
  std::string control_url_, service_type_;
  std::optional<uint16_t> external_port_;
};

// The outside address a gateway's answer names: an IPv4 address other than 0.0.0.0, port 0.
marrowvane_core::Result<SocketAddr> outside_address_of(std::string_view text);

// Whether a device description URL is served by `gateway` ("http://192.168.1.1:5000/…").
bool is_served_by(std::string_view url, const SocketAddr& gateway);

}  // namespace marrowvane_transport::nat
