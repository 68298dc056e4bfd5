// Plain geometry records shared by the device records, the settings and the engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::geometry {

// The stored and exchanged form of a screen rectangle. Reading limits it to what a desk can
// hold, so that arithmetic on rectangles from another computer never overflows.
struct RawRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;

  static constexpr int32_t kMaxCoordinate = 1 << 20;
  static constexpr int32_t kMaxSize = 1 << 16;

  static Result<RawRect> deserialize(std::string_view text);
  bool operator==(const RawRect&) const = default;
};

Status read_json(const json::Value& v, RawRect& out);
void write_json(json::Writer& w, const RawRect& r);

}  // namespace marrowvane_core::geometry
