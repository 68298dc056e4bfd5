// Computers seen on the local network or over Bluetooth, as windows are shown them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/interfaces.h"
#include "core/net.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::discovery {

// One sighting of a computer.
struct Discovered {
  std::string id;
  std::string name;
  net::SocketAddr addr;
  uint16_t protocol = 4;
  std::string app_version;

  // The status field "discovered": id -> [Discovered, milliseconds since the epoch]; a later
  // entry for an id replaces an earlier one.
  using Sightings = std::map<std::string, std::pair<Discovered, uint64_t>>;
  static Result<Sightings> deserialize(std::string_view text);
  static Status read_sightings(const json::Value& v, Sightings& out);
  static void serialize_sightings(json::Writer& w, const Sightings& sightings);
  bool operator==(const Discovered&) const = default;
};

Status read_json(const json::Value& v, Discovered& out);
void write_json(json::Writer& w, const Discovered& d);

// Computers announce themselves on this UDP port, as source and destination.
inline constexpr uint16_t kPort = 24800;
// The peer protocol version this build speaks and announces.
inline constexpr uint16_t kProtocol = 4;

// One announcement: compact JSON with "marrowvane", "id", "name", "port" and, when not empty,
// "app", in that order.
std::string announcement(std::string_view id, std::string_view name, uint16_t port, std::string_view app_version);

// Reads a received datagram as another computer's announcement. None when it is not one (the
// reading is strict: one JSON object or array, integers 0..65535, strings, nothing after), or
// when it is this computer's own. The address is where the datagram came from, with the
// announced port.
std::optional<Discovered> sighting(std::string_view bytes, const net::SocketAddr& source, std::string_view own_id);

// An application version heard from another computer, cut to what is safe to show: ASCII
// letters, digits, "+", "-" and ".", at most 32 of them; everything else is dropped.
std::string clip_version(std::string_view text);

// What discovery needs to know of one interface.
struct LinkInfo {
  std::vector<interfaces::Network> ipv4;
  // Both the up and the running flag are set.
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  bool operator==(const LinkInfo&) const = default;
};

std::vector<LinkInfo> links(const std::vector<interfaces::Interface>& list);
// The directed broadcast address of every network of the broadcast links that are up and not
// loopback, in ascending order without repeats; 255.255.255.255 when there is none.
std::vector<net::SocketAddr> targets(const std::vector<LinkInfo>& links, uint16_t port = kPort);
// Lists the interfaces again and replaces `current` when the targets changed, logging the new
// ones. A failed listing keeps what was there. Also notes the phone tethers seen.
void refresh_targets(std::vector<net::SocketAddr>& current, const interfaces::Source& source,
                     uint16_t port = kPort);

// Binds a UDP socket to 0.0.0.0 on the port with address and port reuse and broadcast
// permission; gives its descriptor, which the caller closes.
Result<int> bind_discovery_socket(uint16_t port = kPort);

// What this computer says of itself, read afresh for every announcement.
struct Own {
  std::string id;
  std::string name;
  std::string app_version;
};

struct RunOptions {
  // A copy of the own device record's id, name and version, taken under its lock.
  std::function<Own()> own;
  // The port the peer-to-peer endpoint listens on, announced to others.
  uint16_t endpoint_port = 0;
  // Where announcements are sent and heard; only tests change it.
  uint16_t discovery_port = kPort;
  interfaces::Source interfaces = interfaces::system_source();
  // Hands a sighting on, waiting while the receiver is full; false when the receiver has gone.
  std::function<bool(Discovered)> deliver;
  std::chrono::milliseconds pace{1500};
  std::chrono::milliseconds refresh_every{5000};
  std::chrono::milliseconds retry_after{5000};
  // Raised when the network changed: the loop reads the interfaces again and announces at once.
  std::shared_ptr<const std::atomic<uint64_t>> network_changes;
};

// One run of the discovery loop on the calling thread: announces at the pace and reads
// announcements until the receiver has gone (success) or the stop is asked (success), or fails
// when the socket cannot be made.
Status run(const RunOptions& options, std::stop_token stop);
// Runs again and again, pausing after a failed run, until the receiver has gone or the stop is
// asked.
void run_forever(const RunOptions& options, std::stop_token stop);

}  // namespace marrowvane_core::discovery
