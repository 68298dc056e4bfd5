// Computers seen on the local network or over Bluetooth, as windows are shown them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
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

}  // namespace marrowvane_core::discovery
