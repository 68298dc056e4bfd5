// The Bluetooth offer of this computer and the dial wake-up on cable changes: two small tasks the
// endpoint task starts next to its dial loop.
#include <algorithm>

#include "core/async/async.h"
#include "net/endpoint.h"

namespace marrowvane_net {

namespace {

// The endpoint layer's socket addresses in the form the rest of the program uses.
SocketAddr address_of(const marrowvane_transport::SocketAddr& a) {
  SocketAddr out;
  if (a.v6) {
    out.ip = IpAddr::v6(a.ip);
    out.scope_id = a.scope_id;
  } else {
    out.ip = IpAddr::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
  }
  out.port = a.port;
  return out;
}

bool is_wildcard(const marrowvane_transport::SocketAddr& a) {
  return std::all_of(a.ip.begin(), a.ip.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

nearby::Beacon local_beacon(const marrowvane_transport::Endpoint& endpoint, const Net& net,
                            const Shared<device::DeviceInfo>& device, const interfaces::Source& interfaces) {
  std::string name = device.read()->name;
  std::vector<SocketAddr> addrs;
  for (const auto& bound : endpoint.local_addresses()) {
    if (!is_wildcard(bound)) {
      addrs.push_back(address_of(bound));
      continue;
    }
    // A socket bound to all interfaces is reached at each of their addresses.
    if (!interfaces) continue;
    if (auto list = interfaces(); list) {
      auto here = interfaces::reachable_at(*list, bound.port);
      addrs.insert(addrs.end(), here.begin(), here.end());
    }
  }
  return nearby::beacon_of(net.id(), name, addrs);
}

asio::awaitable<void> offer_nearby(std::shared_ptr<nearby::Nearby> radio,
                                   std::shared_ptr<marrowvane_transport::Endpoint> endpoint, std::shared_ptr<Net> net,
                                   SharedPtr<device::DeviceInfo> device, async::Sender<discovery::Discovered> sightings,
                                   interfaces::Source interfaces) {
  auto offer = [sightings = std::move(sightings)](discovery::Discovered d) {
    return !sightings.try_send(std::move(d));
  };
  auto offering =
      nearby::Offering::start(std::move(radio), local_beacon(*endpoint, *net, *device, interfaces), std::move(offer));
  if (!offering) co_return;
  for (auto next = clock::now();; next += nearby::Offering::kEvery) {
    auto sleep = async::sleep_until(next);
    if (!co_await std::move(sleep)) co_return;
    if (!offering->tick(local_beacon(*endpoint, *net, *device, interfaces), net->events_closed())) co_return;
  }
}

asio::awaitable<void> wake_on_cable_change(std::shared_ptr<CableLinks> cables, std::shared_ptr<Net> net) {
  auto changes = cables->changes();
  cables.reset();
  auto seen = changes.get();
  for (;;) {
    if (seen.gone) co_return;
    auto changed = changes.wait_for([before = seen](const CableLinks::Changes& now) { return now != before; });
    if (!co_await std::move(changed)) co_return;
    seen = changes.get();
    if (seen.gone) co_return;
    if (net->events_closed()) co_return;
    net->dials().wake();
  }
}

}  // namespace marrowvane_net
