// The network layer's namespace, `marrowvane_net`, sees core's modules by their short names
// (`async::`, `protocol::`, `identity::`, ...) and core's network values (`SocketAddr`,
// `IpAddr`, `Mismatch`, ...) unqualified, as the layer above core that it is.
#pragma once

#include "core/net.h"

namespace marrowvane_net {

using namespace marrowvane_core;
using namespace marrowvane_core::net;

}  // namespace marrowvane_net
