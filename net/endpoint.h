// The endpoint task: binds the peer-to-peer endpoint with this computer's key, tells the runtime
// whether that worked, starts the tasks that live as long as the endpoint (relay watch, accept
// loop, local-network discovery, Bluetooth offer, cable wake-up) and runs the dial loop until
// the runtime stops listening.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/channel.h"
#include "core/discovery.h"
#include "core/interfaces.h"
#include "core/nearby.h"
#include "net/net.h"
#include "transport/settings.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

// Sightings waiting for the dial loop; a full queue makes discovery wait, never the loop.
inline constexpr size_t kSightingsQueued = 64;
inline constexpr auto kDialEvery = std::chrono::seconds(3);

// MARROWVANE_IDLE_TIMEOUT_SECONDS: in a test program, how long a connection may go without a
// packet (1 to 3600 s), so that tests that cut a link see both sessions end in seconds rather
// than after the 15 s a release waits. The program users run ignores it.
inline constexpr const char* kIdleTimeoutVariable = "MARROWVANE_IDLE_TIMEOUT_SECONDS";

// The transport settings every connection is bound with; reads MARROWVANE_CONGESTION and
// MARROWVANE_IDLE_TIMEOUT_SECONDS.
marrowvane_transport::TransportSettings transport_config();

// Whether MARROWVANE_RELAY_ONLY asks for relays only: set to valid text that is neither empty
// nor "0".
bool relay_only();

// The relays of the `relay_url` setting: the trimmed text alone when it reads as a URL
// ("using relay {}"), else the standard relays (an error line for an unreadable text; nothing
// logged for an absent or blank one).
std::vector<std::string> relays_of(const std::optional<std::string>& setting);

// The port to tell others: the first IPv4 address's, else the first address's, else 0.
uint16_t port_of(const std::vector<marrowvane_transport::SocketAddr>& bound);

// What tests change; the program runs with the defaults.
struct EndpointOptions {
  // UDP on all interfaces, on a port the system picks.
  marrowvane_transport::SocketAddr bind = marrowvane_transport::SocketAddr::v4_addr({0, 0, 0, 0}, 0);
  uint16_t discovery_port = discovery::kPort;
  interfaces::Source interfaces = interfaces::system_source();
  std::chrono::milliseconds discovery_pace{1500};
  // Whether this computer's network changes are watched (announce again, redial).
  bool watch_routes = true;
};

// Builds and binds the endpoint: relay-only mode, the relay, the cable transport, transport
// settings, key and ALPN identifiers. A failure of the layer comes back with its causes.
Result<std::shared_ptr<marrowvane_transport::Endpoint>> bind_endpoint(const NetConfig& config,
                                                                     const EndpointOptions& options = {});

// The endpoint task; the runtime starts it once per run, detached. Everything it has to say goes
// out as network events: Listening with the port, or NetworkFailed "cannot start networking: …".
// It ends, closing the endpoint, when the runtime no longer takes network events (noticed within
// one dial period), when another endpoint task took over `Net`'s wake-ups, or when sightings
// can no longer come.
asio::awaitable<void> run_endpoint(NetConfig config, std::shared_ptr<Net> net, EndpointOptions options = {});

// Ends what the endpoint task leaves running beside the runtime's loop, for a loop that is about
// to go: discovery and the route watch hand nothing more over, and the endpoint closes (its peers
// hear it at once), so its pending waits are settled while the loop can still take them. Blocks
// for at most a few seconds.
void end_networking(Net& net);

// Reports the endpoint's relays as RelayStatus events and keeps `Net`'s relay in use, until the
// endpoint ends.
asio::awaitable<void> watch_relays(std::shared_ptr<marrowvane_transport::Endpoint> endpoint, std::shared_ptr<Net> net,
                                   async::Sender<NetEvent> events);

// The relay-limits clock: once a second, from at once until the endpoint has closed, hands the
// endpoint's count of relay throttle notices to `Net`, which holds relayed screens down for a
// minute after each new notice.
asio::awaitable<void> watch_relay_limits(std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                         std::shared_ptr<Net> net);

// This computer's beacon: its id, its clipped name and the endpoint's acceptable addresses (for
// a wildcard bind, the interfaces' addresses with the bound port).
nearby::Beacon local_beacon(const marrowvane_transport::Endpoint& endpoint, const Net& net,
                            const Shared<device::DeviceInfo>& device, const interfaces::Source& interfaces);

// The Bluetooth offer: starts the radio with the beacon, then every 5 s tells it a changed
// beacon; stops it once the runtime takes no more network events.
asio::awaitable<void> offer_nearby(std::shared_ptr<nearby::Nearby> radio,
                                   std::shared_ptr<marrowvane_transport::Endpoint> endpoint, std::shared_ptr<Net> net,
                                   SharedPtr<device::DeviceInfo> device, async::Sender<discovery::Discovered> sightings,
                                   interfaces::Source interfaces = interfaces::system_source());

// Asks for a dial round whenever a cable link comes up or closes, until the cable transport is
// gone or the runtime takes no more network events.
asio::awaitable<void> wake_on_cable_change(std::shared_ptr<CableLinks> cables, std::shared_ptr<Net> net);

}  // namespace marrowvane_net
