#include "transport/relay/defaults.h"

#include "marrowvane_relays.h"

namespace marrowvane_transport {

std::vector<std::string> standard_relays() {
  // The trailing empty text keeps the list well formed when the build names no relay.
  std::vector<std::string> out{MARROWVANE_STANDARD_RELAY_LIST ""};
  out.pop_back();
  return out;
}

std::string_view public_relay_domain() { return MARROWVANE_PUBLIC_RELAY_DOMAIN; }

std::string_view relay_zone() { return MARROWVANE_RELAY_ZONE; }

}  // namespace marrowvane_transport
