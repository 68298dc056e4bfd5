// Where the router is: the IPv4 default route's gateway, as /proc/net/route lists it, and this
// computer's own address toward it.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.h"
#include "transport/transport.h"

namespace marrowvane_transport::nat {

// The gateway of the first IPv4 default route (up, with a gateway) in the text of
// /proc/net/route; none when there is no such route or the text does not hold.
std::optional<SocketAddr> default_gateway_in(std::string_view route_table);
// The same from this computer's own table.
std::optional<SocketAddr> default_gateway();
// The local address the kernel would send from to reach `to` (port 0); sends nothing.
marrowvane_core::Result<SocketAddr> local_address_toward(const SocketAddr& to);

}  // namespace marrowvane_transport::nat
