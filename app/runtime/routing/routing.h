// Internet routing and port forwarding as the runtime meets them. Internet routing runs the
// local proxy at `proxy_port` through the computer named by `internet_via` and points the
// desktop's SOCKS proxy at it; port forwards run one fixed-target proxy per enabled forward
// whose computer is connected. Each service brings what runs in line with the settings, one
// run at a time (its own asynchronous lock held across the run), so repeated runs are harmless
// and a run that changes nothing marks nothing.
//
// Locks: the settings lock, the route mutex and the status lock are each held only for a copy
// or a replacement, never two at once and never across a wait; the status lock comes before
// Net's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async/sync.h"
#include "core/async/task.h"
#include "core/config/records.h"
#include "core/proxy/proxy.h"

namespace marrowvane_platform {
class Platform;
}

namespace marrowvane::runtime {

struct SharedState;

namespace routing {

inline constexpr std::string_view kLogTarget = "marrowvane::runtime::routing";

// The running route: the computer it goes through and its proxy.
struct Route {
  std::string via;
  marrowvane_core::proxy::Proxy proxy;
};

struct RunningForward {
  marrowvane_core::config::Forward forward;
  marrowvane_core::proxy::Proxy proxy;
};

// What the two services run, owned by the shared state.
struct Routes {
  // Held for a few instructions at a time, never across a wait.
  std::mutex route_mutex;
  std::optional<Route> route;
  // One run of internet routing at a time, in the order they came.
  marrowvane_core::async::Semaphore routing_lock{1};
  // One run of the forwards at a time; `forwards` is touched only with its permit.
  marrowvane_core::async::Semaphore forwarding{1};
  std::map<uint16_t, RunningForward> forwards;
};
std::shared_ptr<Routes> make_routes();

// Who runs the program behind a proxy connection, as the platform finds it.
marrowvane_core::proxy::Identify identify_caller(std::shared_ptr<marrowvane_platform::Platform> platform);
marrowvane_core::proxy::IdentifyQuickly identify_caller_quickly(std::shared_ptr<marrowvane_platform::Platform> platform);

void spawn_internet_routing(SharedState& s);
void spawn_port_forwards(SharedState& s);
marrowvane_core::async::Task<void> route_internet_task(std::shared_ptr<SharedState> s);
marrowvane_core::async::Task<void> port_forwards_task(std::shared_ptr<SharedState> s);
// Copies the route's counters and the tunnels and visits served here into the status.
void refresh_stats(SharedState& s);
// Drops the route and (when no run holds them) the forwards, cancelling their tasks without
// waiting, and puts the system proxy back when it points at the port and a run noted it there.
void stop_all(SharedState& s, uint16_t proxy_port);
// Puts the system proxy back when it points at the port: only where a run noted that it pointed
// it there when `only_noted`, as the end of a run does; wherever it is found otherwise.
void put_back_system_proxy(marrowvane_platform::Platform& platform, uint16_t proxy_port, bool only_noted);

}  // namespace routing
}  // namespace marrowvane::runtime
