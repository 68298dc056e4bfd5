// The network map as one drawable model: the computers, the links between them, the relays
// the relayed links go through and what flows from one computer to another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.h"

namespace marrowvane_core::config {
struct Paired;
}
namespace marrowvane_core::protocol {
struct Paths;
}

namespace marrowvane_core::map {

struct Node {
  std::string id;
  std::string name;
  // The platform text or operating-system name; empty for a computer never seen.
  std::string platform;
  bool me = false;
  // This computer, or at one end of some reported link.
  bool linked = false;
  // Its own paths report is at hand.
  bool reported = false;
  bool operator==(const Node&) const = default;
};

// One pair of computers; a < b.
struct Link {
  std::string a;
  std::string b;
  // Only ever set on a relayed link.
  std::optional<std::string> relay;
  // The smallest round trip reported for the pair.
  std::optional<uint32_t> rtt_ms;
  // true: direct; false: relayed; none: nobody said.
  std::optional<bool> direct;
  bool operator==(const Link&) const = default;
};

struct Relay {
  std::string url;
  std::string label;
  bool operator==(const Relay&) const = default;
};

// The numbers are the sort order of flows.
enum class FlowKind : uint8_t { Internet = 0, Screen = 1, Pointer = 2 };

struct Flow {
  std::string from;
  std::string to;
  FlowKind kind = FlowKind::Internet;
  bool operator==(const Flow&) const = default;
};

struct Map {
  std::vector<Node> nodes;
  std::vector<Relay> relays;
  std::vector<Link> links;
  std::vector<Flow> flows;
  bool operator==(const Map&) const = default;
};

Map build(std::string_view own_id, const std::map<std::string, protocol::Paths>& paths,
          const std::map<std::string, device::DeviceInfo>& known,
          const std::map<std::string, config::Paired>& paired);

// The short label of a relay address: its host (and port), without scheme, path or trailing
// full stops.
std::string relay_label(std::string_view address);

}  // namespace marrowvane_core::map
