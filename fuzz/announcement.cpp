// Feeds outside bytes to the reader of local-network announcements. Whatever reads as another
// computer's announcement, written again as one, must read back as the same sighting.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace discovery = marrowvane_core::discovery;
  namespace net = marrowvane_core::net;
  net::SocketAddr source;
  source.ip = net::IpAddr::v4({192, 168, 1, 20});
  source.port = 24800;
  auto d = discovery::sighting(std::string_view(reinterpret_cast<const char*>(data), size), source, "own");
  if (!d) return 0;
  if (d->id == "own" || d->addr.ip != source.ip) std::abort();
  const std::string again_text = discovery::announcement(d->id, d->name, d->addr.port, d->app_version);
  // The announcement always names protocol 4; the rest must survive unchanged.
  auto again = discovery::sighting(again_text, source, "own");
  if (!again) std::abort();
  again->protocol = d->protocol;
  if (!(*again == *d)) std::abort();
  return 0;
}
