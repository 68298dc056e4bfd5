/*
 * Leaves routing, forwards, stats and peer loss as hooks that do nothing. The end of a run clears
 * the desktop's system proxy only when it is set at the given port, and logs whether that worked.
 */
#include "app/runtime/routing.h"

#include "app/runtime/state.h"
#include "core/log.h"
#include "platform/linux/system_proxy.h"

namespace marrowvane::runtime::routing {

void spawn_internet_routing(SharedState&) {}
void spawn_port_forwards(SharedState&) {}
void refresh_stats(SharedState&) {}
void on_peer_gone(SharedState&, const std::string&) {}

void stop_all(SharedState&, uint16_t proxy_port) {
  namespace proxy = marrowvane_platform::linux_::system_proxy;
  if (!proxy::is_set(proxy_port)) return;
  if (auto cleared = proxy::clear(proxy_port); cleared) mc::log::info(kTarget, "system proxy put back");
  else mc::log::warn(kTarget, "could not put the system proxy back: {:#}", cleared.error());
}

}  // namespace marrowvane::runtime::routing
