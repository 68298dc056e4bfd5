#include "net/endpoint.h"

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "core/async/async.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/relay_url.h"
#include "core/route_watch.h"
#include "core/threads.h"
#include "core/update/waits.h"
#include "core/utf8.h"
#include "net/cable_first.h"
#include "net/connect.h"
#include "net/rules.h"
#include "transport/quic.h"
#include "transport/relay/defaults.h"

namespace marrowvane_net {

using marrowvane_transport::Endpoint;
using marrowvane_transport::HomeRelay;
using marrowvane_transport::HomeRelays;

namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Hands sightings from the discovery thread to the dial loop, waiting while its queue is full.
bool deliver_waiting(Net& net, const async::Sender<discovery::Discovered>& to, discovery::Discovered d) {
  const auto stop = net.threads_stop();
  while (!stop.stop_requested()) {
    std::optional<async::TrySendError<discovery::Discovered>> refused;
    if (!net.hand_over([&] { refused = to.try_send(std::move(d)); })) return false;
    if (!refused) return true;
    if (refused->why == async::SendFailure::Closed) return false;
    d = std::move(refused->value);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Local-network discovery runs blocking socket calls, so it gets a thread of its own; it ends
// when the stop is asked or the sighting queue is gone.
void start_discovery(std::shared_ptr<Net> net, SharedPtr<device::DeviceInfo> device,
                     async::Sender<discovery::Discovered> sightings, uint16_t port, const EndpointOptions& options,
                     std::shared_ptr<const std::atomic<uint64_t>> network_changes) {
  discovery::RunOptions o;
  o.own = [id = net->id(), device] {
    auto d = device->read();
    return discovery::Own{id, d->name, d->app_version};
  };
  o.endpoint_port = port;
  o.discovery_port = options.discovery_port;
  o.interfaces = options.interfaces;
  o.pace = options.discovery_pace;
  o.network_changes = std::move(network_changes);
  o.deliver = [sightings = std::move(sightings), net](discovery::Discovered d) {
    return deliver_waiting(*net, sightings, std::move(d));
  };
  threads::spawn("marrowvane-discovery", [o = std::move(o), stop = net->threads_stop()] {
    discovery::run_forever(o, stop);
  }).detach();
}

// The route socket needs blocking reads too. A change of this computer's links, addresses or
// routes makes discovery announce again and the paired computers that are not connected be
// dialled at once; the watch ends with the same stop as discovery.
void start_route_watch(std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config) {
  route_watch::WatchOptions o;
  auto stop = net->threads_stop();
  o.changed = [net = std::move(net), config = std::move(config)] {
    net->hand_over([&] {
      log::info(kTarget, "the network changed; announcing again and dialling the paired computers");
      std::vector<std::string> paired;
      for (const auto& entry : *config->paired->read()) paired.push_back(entry.first);
      net->came_back(paired);
    });
  };
  threads::spawn("marrowvane-route-watch", [o = std::move(o), stop] {
    if (auto watched = route_watch::watch(o, stop); !watched)
      log::warn(kTarget, "network changes are not watched: {:#}", watched.error());
  }).detach();
}

asio::awaitable<Status> tick_at(clock::Instant at) {
  auto sleep = async::sleep_until(at);
  co_return co_await std::move(sleep);
}

// A one-second clock whose first tick comes at once; it ends once the endpoint has closed.
// Ticks missed while busy come one after another.
template <class Tick>
asio::awaitable<void> every_second(std::shared_ptr<Endpoint> endpoint, Tick tick) {
  for (auto next = clock::now(); !endpoint->is_closed(); next += std::chrono::seconds(1)) {
    auto due = tick_at(next);
    if (!co_await std::move(due)) co_return;
    tick();
  }
}

}  // namespace

asio::awaitable<void> watch_relay_limits(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Net> net) {
  auto clock = every_second(endpoint, [endpoint, net] { net->dials().note_relay_limits(endpoint->relay_throttle_notices()); });
  co_await std::move(clock);
}

marrowvane_transport::TransportSettings transport_config() {
  marrowvane_transport::TransportSettings s;
  s.idle_timeout = std::chrono::milliseconds(15'000);
  s.max_concurrent_bi = 1;
  s.max_concurrent_uni = 0;
  s.stream_receive_window = 8'388'608;
  s.receive_window = 262'144;
  s.send_window = 33'554'432;
  s.keep_alive = std::chrono::seconds(5);
  s.congestion = marrowvane_transport::congestion_from_env();
  // A shortened idle timeout keeps its keep-alive well inside it, so an idle link still lives.
  if (auto idle = marrowvane_core::update::shortened_wait(kIdleTimeoutVariable); idle && idle->count() > 0) {
    s.idle_timeout = *idle;
    s.keep_alive = std::min(s.keep_alive, s.idle_timeout / 3);
  }
  return s;
}

bool relay_only() {
  const char* value = std::getenv("MARROWVANE_RELAY_ONLY");
  if (!value) return false;
  std::string_view v(value);
  return utf8::is_valid(v) && !v.empty() && v != "0";
}

std::vector<std::string> relays_of(const std::optional<std::string>& setting) {
  if (!setting) return marrowvane_transport::standard_relays();
  std::string text(trimmed(*setting));
  if (text.empty()) return marrowvane_transport::standard_relays();
  auto url = marrowvane_core::read_relay_url(text);
  if (!url) {
    log::error(kTarget, "relay {} is not a valid URL ({}); using the public relays", *setting, url.error().chain());
    return marrowvane_transport::standard_relays();
  }
  log::info(kTarget, "using relay {}", url->text());
  return {url->text()};
}

uint16_t port_of(const std::vector<marrowvane_transport::SocketAddr>& bound) {
  for (const auto& a : bound)
    if (!a.v6) return a.port;
  return bound.empty() ? 0 : bound.front().port;
}

Result<std::shared_ptr<Endpoint>> bind_endpoint(const NetConfig& config, const EndpointOptions& options) {
  marrowvane_transport::QuicConfig q;
  q.bind = options.bind;
  if (relay_only()) {
    log::warn(kTarget, "MARROWVANE_RELAY_ONLY is set: every connection goes through a relay");
    q.bind.reset();
  }
  q.relays = relays_of(config.relay);
  if (config.cables) q.extra = config.cables->transport();
  // Every endpoint prefers a cable, cable transport or not: a phone's tether is one too.
  q.selector = std::make_shared<CableFirst>();
  q.settings = transport_config();
  auto key = config.secret_key.expanded_secret_key();
  q.secret_key.assign(key.begin(), key.end());
  q.alpns = alpns();
  return marrowvane_transport::bind_quic(std::move(q));
}

asio::awaitable<void> watch_relays(std::shared_ptr<Endpoint> endpoint, std::shared_ptr<Net> net,
                                   async::Sender<NetEvent> events) {
  auto watch = endpoint->home_relays();
  // The watch handle is all the task needs; the endpoint may go while it waits.
  endpoint.reset();
  HomeRelays seen = watch.get();
  bool was_connected = false;
  for (;;) {
    if (seen.ended) co_return;
    const HomeRelay* connected = nullptr;
    for (const auto& r : seen.list)
      if (r.state == HomeRelay::State::Connected) {
        connected = &r;
        break;
      }
    net->set_relay(connected ? std::optional(connected->url) : std::nullopt);
    // Dials that found no path before can find one through it now.
    if (connected && !was_connected) net->dials().relay_connected();
    was_connected = connected != nullptr;
    NetEvent::RelayStatus status;
    if (connected) status.relay = connected->url;
    else if (!seen.list.empty()) status.relay = seen.list.front().url;
    status.connected = connected != nullptr;
    events.try_send(NetEvent(std::move(status)));
    auto changed = watch.wait_for([before = seen](const HomeRelays& now) { return now != before; });
    if (!co_await std::move(changed)) co_return;
    seen = watch.get();
  }
}

asio::awaitable<void> run_endpoint(NetConfig config_in, std::shared_ptr<Net> net, EndpointOptions options) {
  async::Sender<NetEvent> events = net->event_sender();
  auto config = std::make_shared<const NetConfig>(std::move(config_in));
  auto bound = bind_endpoint(*config, options);
  if (!bound) {
    events.try_send(NetEvent(NetEvent::NetworkFailed{fmt::format("cannot start networking: {:#}", bound.error())}));
    co_return;
  }
  std::shared_ptr<Endpoint> endpoint = std::move(*bound);
  net->set_endpoint(endpoint);
  const uint16_t port = port_of(endpoint->local_addresses());
  events.try_send(NetEvent(NetEvent::Listening{net->id(), port}));
  log::info(kTarget, "endpoint {} listening on udp/{}", identity::short_(net->id()), port);

  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, watch_relays(endpoint, net, events));
  async::spawn(ex, watch_relay_limits(endpoint, net));
  async::spawn(ex, every_second(endpoint, [net] { net->trust().withdraw_lapsed_introductions(clock::now()); }));
  start_networking(ex, endpoint, net, config);

  auto [sightings_tx, sightings] = async::channel<discovery::Discovered>(kSightingsQueued);
  if (!relay_only()) start_discovery(net, config->device, sightings_tx, port, options, net->network_changes());
  if (options.watch_routes) start_route_watch(net, config);
  if (config->nearby)
    async::spawn(ex, offer_nearby(config->nearby, endpoint, net, config->device, sightings_tx, options.interfaces));
  // One pending wake-up asks for the same dial round as many.
  auto [wake_tx, wakes] = async::channel<std::monostate>(1);
  net->dials().set_waker(std::move(wake_tx));
  if (config->cables) async::spawn(ex, wake_on_cable_change(config->cables, net));

  const DialStarter starter = dial_starter(ex, endpoint, config, net);
  auto dial_step = [&] {
    if (net->events_closed()) return false;
    dial_round(*config, net, starter);
    return true;
  };
  auto next_tick = clock::now();
  bool running = true;
  while (running) {
    auto first = async::select(sightings.recv(), wakes.recv(), tick_at(next_tick));
    auto ready = co_await std::move(first);
    for (auto& r : ready) {
      if (!running) break;
      if (r.index() == 0) {
        auto& got = std::get<0>(r);
        if (!got) {
          running = false;
          break;
        }
        discovery::Discovered d = std::move(*got);
        auto id = identity::canonical(d.id);
        if (!id) continue;
        d.id = *id;
        const bool heard = net->dials().heard_there(d.id, d.addr);
        if (!net->dials().note_sighting(*config->paired, d)) continue;
        events.try_send(NetEvent(NetEvent::Sighted{d}));
        if (!heard) running = dial_step();
      } else if (r.index() == 1) {
        if (!std::get<1>(r)) {
          running = false;
          break;
        }
        running = dial_step();
      } else {
        // Ticks missed while busy come one after another until the clock has caught up.
        next_tick += kDialEvery;
        running = dial_step();
      }
    }
  }

  net->stop_threads();
  auto close = endpoint->close();
  co_await std::move(close);
}

namespace {

asio::awaitable<void> close_endpoint(std::shared_ptr<Endpoint> endpoint) {
  auto close = endpoint->close();
  co_await std::move(close);
}

}  // namespace

void end_networking(Net& net) {
  net.stop_threads();
  auto endpoint = net.endpoint();
  if (!endpoint || endpoint->is_closed()) return;
  // The close hands its end to an executor that the endpoint may still hold after the close has
  // ended: one context for the whole process, never destroyed.
  static std::mutex closing_mu;
  static auto* closing = new asio::io_context(1);
  std::lock_guard lock(closing_mu);
  closing->restart();
  auto task = async::spawn(closing->get_executor(), close_endpoint(std::move(endpoint)));
  closing->run_for(std::chrono::seconds(3));
  if (!task.is_finished()) log::warn(kTarget, "the endpoint did not close in time");
}

}  // namespace marrowvane_net
