// The relays this build knows, from its settings (cmake/Relays.cmake).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowvane_transport {

// The relay servers an endpoint chooses its home from when the user names none; empty unless
// the build names some, as no relay is public.
std::vector<std::string> standard_relays();
// The domain whose relays (it and the names below it) count as the public relay service.
std::string_view public_relay_domain();
// The DNS zone where address records are looked up; empty for none.
std::string_view relay_zone();

}  // namespace marrowvane_transport
