// The arrangement of the computers' screens as it is stored and exchanged. Placement itself
// lives in core/layout/.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::layout {

// Where one computer's own screen coordinates lie in the shared layout. Reading limits both
// numbers to +-2^20, so an offset from another computer cannot overflow placement arithmetic.
struct RawOffset {
  int32_t x = 0;
  int32_t y = 0;

  static constexpr int32_t kLimit = 1 << 20;

  static void serialize(json::Writer& w, const RawOffset& o);
  static Result<RawOffset> deserialize(std::string_view text);
  bool operator==(const RawOffset&) const = default;
};

struct Layout {
  // Milliseconds since the Unix epoch of the last change.
  uint64_t updated_at = 0;
  // By computer id, in byte order of the ids.
  std::map<std::string, RawOffset> positions;

  static void serialize(json::Writer& w, const Layout& l);
  static Result<Layout> deserialize(std::string_view text);
  // The "positions" object: a later entry for the same id replaces an earlier one.
  static Result<std::map<std::string, RawOffset>> deserialize_positions(std::string_view text);
  static Status read_positions(const json::Value& v, std::map<std::string, RawOffset>& out);
  bool operator==(const Layout&) const = default;
};

Status read_json(const json::Value& v, RawOffset& out);
void write_json(json::Writer& w, const RawOffset& o);
Status read_json(const json::Value& v, Layout& out);
void write_json(json::Writer& w, const Layout& l);

}  // namespace marrowvane_core::layout
