/*
 * Reads and writes RawRect as a JSON object with members x, y, w and h. Reading clamps each
 * coordinate to ±kMaxCoordinate and each size to 0..kMaxSize, so a width of -5 comes in as 0.
 */
#include "core/geometry.h"

#include <algorithm>

#include "core/json/json.h"

namespace marrowvane_core::geometry {

Result<RawRect> RawRect::deserialize(std::string_view text) { return json::from_text<RawRect>(text); }

Status read_json(const json::Value& v, RawRect& out) {
  // Members are read into a local record first, so a failing member leaves `out` as it was.
  RawRect r;
  auto s = json::RecordReader(v, "struct RawRect").field("x", r.x).field("y", r.y).field("w", r.w).field("h", r.h).finish();
  if (!s) return s;
  out.x = std::clamp(r.x, -RawRect::kMaxCoordinate, RawRect::kMaxCoordinate);
  out.y = std::clamp(r.y, -RawRect::kMaxCoordinate, RawRect::kMaxCoordinate);
  out.w = std::clamp(r.w, 0, RawRect::kMaxSize);
  out.h = std::clamp(r.h, 0, RawRect::kMaxSize);
  return {};
}

void write_json(json::Writer& w, const RawRect& r) {
  w.begin_object();
  w.field("x", r.x);
  w.field("y", r.y);
  w.field("w", r.w);
  w.field("h", r.h);
  w.end_object();
}

}  // namespace marrowvane_core::geometry
