// Internet routing and port forwarding as the runtime meets them. Until they are built here
// nothing routes and nothing forwards: restarts do nothing and the shutdown only puts the
// system proxy back when it still points at this program.
#pragma once

#include <string>

namespace marrowvane::runtime {

struct SharedState;

namespace routing {

void spawn_internet_routing(SharedState& s);
void spawn_port_forwards(SharedState& s);
void refresh_stats(SharedState& s);
// A computer went: routes through it stop.
void on_peer_gone(SharedState& s, const std::string& id);
// Stops the local proxy and the forwards, and puts the system proxy back.
void stop_all(SharedState& s, uint16_t proxy_port);

}  // namespace routing
}  // namespace marrowvane::runtime
