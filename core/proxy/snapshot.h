// The local proxy's traffic counters as windows are shown them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::proxy {

// A copy of the counters of the local proxy or of one listening port forward.
struct Snapshot {
  uint64_t open = 0;
  uint64_t opened = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  std::optional<std::string> last_error;

  static std::string serialize(const Snapshot& s);
  static Result<Snapshot> deserialize(std::string_view text);
  bool operator==(const Snapshot&) const = default;
};

Status read_json(const json::Value& v, Snapshot& out);
void write_json(json::Writer& w, const Snapshot& s);

}  // namespace marrowvane_core::proxy
