/*
 * Keeps the local internet proxy and the port forwards in line with the settings, each in a task
 * that holds its own semaphore permit for the whole run. A routing run compares the wanted
 * computer and port with the running route and stops a stale proxy outside the route mutex. It
 * then puts the desktop proxy back from ports that may still point here, listens on the new port
 * and points the setting at it. Desktop proxy work runs on a blocking thread: proxy_mark notes a
 * port before the setting is pointed at it, and the note is dropped once the setting is gone.
 */
#include "app/runtime/routing/routing.h"

#include <algorithm>
#include <set>
#include <vector>

#include "app/runtime/loop.h"
#include "app/runtime/routing/proxy_mark.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/async/async.h"
#include "core/log.h"
#include "net/tunnel.h"
#include "platform/platform.h"

namespace marrowvane::runtime::routing {

namespace mp = mc::proxy;
using marrowvane_platform::Platform;
using mc::async::Task;

std::shared_ptr<Routes> make_routes() { return std::make_shared<Routes>(); }

// The callback holds a share of the platform, so the platform stays alive as long as the callback
// does.
mp::Identify identify_caller(std::shared_ptr<Platform> platform) {
  return [platform = std::move(platform)](const sockaddr* program_end, const sockaddr* proxy_end) {
    return platform->local_caller(program_end, proxy_end);
  };
}

mp::IdentifyQuickly identify_caller_quickly(std::shared_ptr<Platform> platform) {
  return [platform = std::move(platform)](const sockaddr* program_end, const sockaddr* proxy_end) {
    return platform->local_caller_at_once(program_end, proxy_end);
  };
}

namespace {

// ---- The system proxy ----

// Whether the desktop's proxy may point at the port: a run noted it, or there is nowhere to
// note, or the settings route through a computer with the system proxy (a run from before the
// notes were kept may have left it set).
bool may_point_at(const std::optional<std::set<uint16_t>>& noted, uint16_t port, bool settings_route) {
  // Example: notes {1080} with port 1080 gives true; unreadable notes give true for any port;
  // notes {} with port 1080 give true only when settings_route is set.
  return !noted || noted->count(port) || settings_route;
}

// A failure is only logged: the note stays, so a later run checks the desktop setting for that
// port once more.
void forget_port(uint16_t port) {
  if (auto forgot = proxy_mark::forget(port); !forgot)
    mc::log::warn(kTarget, "could not note that the system proxy is put back: {:#}", forgot.error());
}

// Puts the setting back from the port when it points there; the port's note goes once it does
// not. Whether it was put back, or the failure.
mc::Result<bool> put_back_from(Platform& platform, uint16_t port) {
  // The note goes whether or not the setting pointed here. A failed clear returns before the note
  // is dropped, so the note stays for a later try.
  const bool set = platform.system_proxy_is_set(port);
  if (set)
    if (auto cleared = platform.clear_system_proxy(port); !cleared) return tl::unexpected(std::move(cleared.error()));
  forget_port(port);
  return set;
}

// Setting notes the port first. Unsetting touches the desktop settings only when may_point_at
// allows, and a failed put-back is logged while the answer is still Off.
ipc::SystemProxy system_proxy_job(Platform& platform, uint16_t port, bool set) {
  if (set) {
    // Noted first: a run that ends before it can put the setting back leaves the note behind.
    if (auto noted = proxy_mark::note(port); !noted)
      mc::log::warn(kTarget, "could not note that the system proxy is set: {:#}", noted.error());
    // A failed set leaves the note in place, so the next run still checks this port.
    if (auto done = platform.set_system_proxy(port); !done)
      return {ipc::SystemProxy::Kind::Failed, done.error().chain()};
    mc::log::info(kLogTarget, "system proxy set to 127.0.0.1:{}", port);
    return {ipc::SystemProxy::Kind::On, ""};
  }
  if (may_point_at(proxy_mark::noted(), port, false))
    if (auto put_back = put_back_from(platform, port); !put_back)
      mc::log::warn(kLogTarget, "could not put the system proxy back: {:#}", put_back.error());
  return {ipc::SystemProxy::Kind::Off, ""};
}

// An exception in the job becomes an empty value and leaves the status as it was.
Task<void> apply_system_proxy(std::shared_ptr<SharedState> s, uint16_t port, bool set) {
  auto job = mc::async::blocking([platform = s->platform, port, set]() -> std::optional<ipc::SystemProxy> {
    try {
      return system_proxy_job(*platform, port, set);
    } catch (...) {
      return std::nullopt;
    }
  });
  auto value = co_await std::move(job);
  if (!value) co_return;
  {
    auto status = s->feed.status.lock();
    // Written only while the status still shows routing on this port, so a result for a port that
    // a later run replaced is dropped.
    if (status->routing && status->routing->port == port) status->routing->system_proxy = std::move(*value);
  }
  changed(*s);
}

// What a run puts back: `asked` where the setting may point at them, and every other port a run
// noted but `keep`, which this run is about to point the setting at.
struct Restore {
  std::vector<uint16_t> asked;
  std::optional<uint16_t> keep;
  bool settings_route = false;
};

// Example: asked {1080, 1090}, notes {1090, 2000}, keep 2000, settings_route false. 1080 has no
// note and drops, 1090 stays, and 2000 is kept, so only 1090 is put back. The set merges a port
// that is both asked and noted.
void restore_system_proxy_job(Platform& platform, const Restore& r) {
  const auto noted = proxy_mark::noted();
  std::set<uint16_t> ports;
  for (uint16_t port : r.asked)
    if (may_point_at(noted, port, r.settings_route)) ports.insert(port);
  if (noted)
    for (uint16_t port : *noted)
      if (port != r.keep) ports.insert(port);
  for (uint16_t port : ports) {
    if (auto put_back = put_back_from(platform, port); !put_back)
      mc::log::warn(kTarget, "could not put the system proxy back from port {}: {:#}", port, put_back.error());
    else if (*put_back)
      mc::log::info(kTarget, "system proxy put back from port {}", port);
  }
}

Task<void> restore_system_proxy(std::shared_ptr<Platform> platform, Restore restore) {
  auto job = mc::async::blocking([platform = std::move(platform), restore = std::move(restore)] {
    try {
      // Any exception ends the restore without a log; the job returns true only so there is a
      // value to await.
      restore_system_proxy_job(*platform, restore);
    } catch (...) {
    }
    return true;
  });
  (void)co_await std::move(job);
}

ipc::Routing listening_route(const std::string& via, uint16_t port, std::optional<std::string> error) {
  // Counters start empty and the system proxy state starts at its default until apply_system_proxy
  // fills it.
  return ipc::Routing{via, port, std::move(error), mp::Snapshot{}, ipc::SystemProxy{}};
}

}  // namespace

// ---- Internet routing ----

Task<void> route_internet_task(std::shared_ptr<SharedState> s) {
  Routes& routes = *s->routes;
  auto acquire = routes.routing_lock.acquire();
  auto permit = co_await std::move(acquire);
  // Without a permit the run does nothing.
  if (!permit) co_return;
  std::optional<std::string> wanted;
  uint16_t port = 0;
  bool set = false;
  {
    auto config = s->config.lock();
    wanted = config->internet_via;
    port = config->proxy_port;
    set = config->set_system_proxy;
  }
  // Taken before networking is checked, so a setting meant to route still lets the put-back look
  // at the port when it has no note.
  const bool settings_route = wanted && set;
  // Nothing routes without networking; the run still puts back a proxy an earlier run left.
  if (!s->net) wanted.reset();
  bool unchanged = false;
  std::optional<mp::Proxy> taken;
  {
    std::lock_guard lock(routes.route_mutex);
    // Unchanged only when a route runs through the same computer on the same port; that proxy then
    // keeps running.
    unchanged = routes.route && wanted && routes.route->via == *wanted && routes.route->proxy.port() == port;
    // The proxy leaves the route under the mutex but is stopped after the mutex is released,
    // because stopping is awaited.
    if (!unchanged && routes.route) {
      taken.emplace(std::move(routes.route->proxy));
      routes.route.reset();
    }
  }
  std::optional<uint16_t> put_back;
  if (taken) {
    // Only a different old port needs its own put-back; the current port is asked or kept below.
    if (taken->port() != port) put_back = taken->port();
    auto stop = mp::Proxy::stop(std::move(*taken));
    co_await std::move(stop);
    taken.reset();
  }

  // Nothing to restart: only the system proxy setting is applied again, since set_system_proxy may
  // have changed.
  if (wanted && unchanged) {
    auto apply = apply_system_proxy(s, port, set);
    co_await std::move(apply);
    co_return;
  }
  // Routing is off: the status drops the route first, then the current port and any old one are
  // put back.
  if (!wanted) {
    s->feed.status.lock()->routing.reset();
    changed(*s);
    Restore r{{port}, std::nullopt, settings_route};
    if (put_back) r.asked.push_back(*put_back);
    auto restore = restore_system_proxy(s->platform, std::move(r));
    co_await std::move(restore);
    co_return;
  }

  // keep is the new port, so its note survives the restore that runs before the listen.
  Restore r{{}, port, false};
  if (put_back) r.asked.push_back(*put_back);
  auto restore = restore_system_proxy(s->platform, std::move(r));
  co_await std::move(restore);
  auto ex = co_await asio::this_coro::executor;
  auto listened = mp::Proxy::listen(ex, port, std::nullopt, std::make_shared<marrowvane_net::Through>(*wanted, s->net),
                                    identify_caller(s->platform), identify_caller_quickly(s->platform));
  // A failed listen leaves no route and shows the error in the status; the system proxy is not
  // set.
  if (!listened) {
    mc::log::warn(kLogTarget, "could not start the proxy on port {}: {}", port, listened.error());
    s->feed.status.lock()->routing =
        listening_route(*wanted, port, fmt::format("The proxy could not listen on port {}: {}", port, listened.error()));
    changed(*s);
    co_return;
  }
  mc::log::info(kLogTarget, "routing this computer's internet traffic through {} on port {}", peer_name(*s, *wanted),
                port);
  {
    std::lock_guard lock(routes.route_mutex);
    routes.route.emplace(Route{*wanted, std::move(*listened)});
  }
  s->feed.status.lock()->routing = listening_route(*wanted, port, std::nullopt);
  changed(*s);
  // Applied last, so the setting points at a proxy that already listens.
  auto apply = apply_system_proxy(s, port, set);
  co_await std::move(apply);
}

void spawn_internet_routing(SharedState& s) {
  if (auto ex = runtime_handle(s)) mc::async::spawn(*ex, route_internet_task(s.shared_from_this()));
}

// Takes the counters under the route mutex and writes them under the status lock afterwards, one
// lock at a time. The status is marked changed only when some value differs.
void refresh_stats(SharedState& s) {
  std::optional<mp::Snapshot> snapshot;
  {
    std::lock_guard lock(s.routes->route_mutex);
    if (s.routes->route) snapshot = s.routes->route->proxy.stats()->snapshot();
  }
  auto tunnels = s.net ? s.net->tunnels() : std::map<std::string, uint64_t>{};
  bool replaced = false;
  {
    auto status = s.feed.status.lock();
    if (snapshot && status->routing && status->routing->stats != *snapshot) {
      status->routing->stats = std::move(*snapshot);
      replaced = true;
    }
    if (status->routing_for != tunnels) {
      status->routing_for = std::move(tunnels);
      replaced = true;
    }
    if (s.net) {
      auto visits = s.net->visits();
      if (status->visits != visits) {
        status->visits = std::move(visits);
        replaced = true;
      }
    }
  }
  if (replaced) changed(s);
}

// ---- Port forwards ----

Task<void> port_forwards_task(std::shared_ptr<SharedState> s) {
  Routes& routes = *s->routes;
  auto acquire = routes.forwarding.acquire();
  auto permit = co_await std::move(acquire);
  // Without a permit the run does nothing; with it, only this run touches routes.forwards.
  if (!permit) co_return;
  std::vector<mc::config::Forward> wanted = s->config.lock()->forwards;
  std::set<std::string> connected;
  {
    auto status = s->feed.status.lock();
    // A snapshot of the connected ids; later connections wait for the next run.
    for (auto& [id, link] : status->connected) connected.insert(id);
  }
  // A running forward stays only if it is enabled, its computer is connected and an equal forward
  // is still in the settings.
  auto still_wanted = [&](const mc::config::Forward& running) {
    return running.enabled && connected.count(running.peer) &&
           std::find(wanted.begin(), wanted.end(), running) != wanted.end();
  };

  std::vector<uint16_t> unwanted;
  // Ports are gathered first and extracted afterwards, so the map is not changed while it is
  // walked.
  for (auto& [port, running] : routes.forwards)
    if (!still_wanted(running.forward)) unwanted.push_back(port);
  for (uint16_t port : unwanted) {
    auto node = routes.forwards.extract(port);
    auto& f = node.mapped().forward;
    mc::log::info(kLogTarget, "no longer forwarding port {} to {}:{}", port, f.host, f.port);
    auto stop = mp::Proxy::stop(std::move(node.mapped().proxy));
    co_await std::move(stop);
  }

  auto ex = co_await asio::this_coro::executor;
  std::map<uint16_t, ipc::ForwardState> states;
  for (auto& f : wanted) {
    // Disabled forwards are skipped. Of two forwards on one local port, only the first enabled one
    // runs.
    if (!f.enabled || states.count(f.local_port)) continue;
    if (!connected.count(f.peer)) {
      states[f.local_port] = ipc::ForwardState{ipc::ForwardState::Kind::Waiting, {}, ""};
      continue;
    }
    auto running = routes.forwards.find(f.local_port);
    // An equal forward already listens: it keeps running and reports its counters.
    if (running != routes.forwards.end() && running->second.forward == f) {
      states[f.local_port] =
          ipc::ForwardState{ipc::ForwardState::Kind::Listening, running->second.proxy.stats()->snapshot(), ""};
      continue;
    }
    // A different forward holds the port; it is stopped before the new listen so the new one can
    // take the port.
    if (running != routes.forwards.end()) {
      auto node = routes.forwards.extract(running);
      auto stop = mp::Proxy::stop(std::move(node.mapped().proxy));
      co_await std::move(stop);
    }
    // With networking off, no listen is tried and the forward shows Failed.
    auto listened = s->net ? mp::Proxy::listen(ex, f.local_port, mp::Target{f.host, f.port},
                                               std::make_shared<marrowvane_net::Through>(f.peer, s->net),
                                               identify_caller(s->platform), identify_caller_quickly(s->platform))
                           : mc::Result<mp::Proxy>(tl::unexpect, mc::Error("networking is off"));
    if (!listened) {
      states[f.local_port] = ipc::ForwardState{
          ipc::ForwardState::Kind::Failed, {},
          fmt::format("Port {} could not be listened on: {}", f.local_port, listened.error())};
      continue;
    }
    mc::log::info(kLogTarget, "forwarding port {} to {}:{} through {}", f.local_port, f.host, f.port,
                  peer_name(*s, f.peer));
    states[f.local_port] = ipc::ForwardState{ipc::ForwardState::Kind::Listening, listened->stats()->snapshot(), ""};
    routes.forwards.emplace(f.local_port, RunningForward{f, std::move(*listened)});
  }
  // Only disabled forwards whose port got no state above reach this default.
  for (auto& f : wanted)
    if (!states.count(f.local_port)) states[f.local_port] = ipc::ForwardState{};
  // The permit is released before the status lock is taken.
  permit = mc::async::Permit{};

  bool differed = false;
  {
    auto status = s->feed.status.lock();
    for (auto& [port, state] : states) {
      // Only a failure new in kind or text is logged, so a forward that fails the same way on each
      // run logs once.
      if (state.kind != ipc::ForwardState::Kind::Failed) continue;
      auto old = status->forwards.find(port);
      bool known = old != status->forwards.end() && old->second.kind == ipc::ForwardState::Kind::Failed &&
                   old->second.text == state.text;
      if (!known) mc::log::warn(kLogTarget, "{}", state.text);
    }
    // Compared before the move, so changed is called only when the states differ.
    differed = status->forwards != states;
    status->forwards = std::move(states);
  }
  if (differed) changed(*s);
}

void spawn_port_forwards(SharedState& s) {
  if (auto ex = runtime_handle(s)) mc::async::spawn(*ex, port_forwards_task(s.shared_from_this()));
}

// ---- The end of a run ----

void put_back_system_proxy(Platform& platform, uint16_t proxy_port, bool only_noted) {
  // With only_noted, a port missing from readable notes is left untouched and the desktop settings
  // are not read.
  if (only_noted && !may_point_at(proxy_mark::noted(), proxy_port, false)) return;
  if (auto put_back = put_back_from(platform, proxy_port); !put_back)
    mc::log::warn(kTarget, "could not put the system proxy back: {:#}", put_back.error());
  else if (*put_back)
    mc::log::info(kTarget, "system proxy put back");
}

void stop_all(SharedState& s, uint16_t proxy_port) {
  std::optional<Route> route;
  {
    std::lock_guard lock(s.routes->route_mutex);
    // The route is swapped out under the mutex and destroyed after the mutex is released.
    route.swap(s.routes->route);
  }
  route.reset();
  // The forwards are dropped only when no forwards run holds the permit; otherwise they stay.
  if (auto permit = s.routes->forwarding.try_acquire()) {
    // Moved into a local that is destroyed at the end of this block, while the permit is still
    // held.
    auto forwards = std::move(s.routes->forwards);
    s.routes->forwards.clear();
  }
  if (s.platform) put_back_system_proxy(*s.platform, proxy_port, true);
}

}  // namespace marrowvane::runtime::routing
