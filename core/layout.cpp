/*
 * Reads and writes the stored layout as JSON: an object with "updated_at" and a "positions" map
 * from computer id to an {x, y} offset. Each reader fills a temporary and assigns the output only
 * after every field has read, so a failed read leaves the caller's value as it was. The text entry
 * points parse first and then use the same readers that handle nested fields.
 */
#include "core/layout.h"

#include <algorithm>

#include "core/json/json.h"

namespace marrowvane_core::layout {

Status read_json(const json::Value& v, RawOffset& out) {
  RawOffset o;
  auto s = json::RecordReader(v, "struct RawOffset").field("x", o.x).field("y", o.y).finish();
  if (!s) return s;
  // Out-of-range numbers are clamped, not refused: an x of 5,000,000 reads as 1,048,576, and
  // -5,000,000 reads as -1,048,576.
  out.x = std::clamp(o.x, -RawOffset::kLimit, RawOffset::kLimit);
  out.y = std::clamp(o.y, -RawOffset::kLimit, RawOffset::kLimit);
  return {};
}

void write_json(json::Writer& w, const RawOffset& o) {
  w.begin_object();
  w.field("x", o.x);
  w.field("y", o.y);
  w.end_object();
}

void RawOffset::serialize(json::Writer& w, const RawOffset& o) { write_json(w, o); }

Result<RawOffset> RawOffset::deserialize(std::string_view text) { return json::from_text<RawOffset>(text); }

// One bad entry fails the whole map, and `out` keeps its old contents.
Status Layout::read_positions(const json::Value& v, std::map<std::string, RawOffset>& out) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, RawOffset> positions;
  for (const auto& m : v.members()) {
    RawOffset o;
    auto s = read_json(m.value, o);
    if (!s) return s;
    // A later entry for the same computer replaces the earlier one.
    positions.insert_or_assign(m.key, o);
  }
  out = std::move(positions);
  return {};
}

Result<std::map<std::string, RawOffset>> Layout::deserialize_positions(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  std::map<std::string, RawOffset> out;
  auto s = read_positions(*v, out);
  if (!s) return tl::unexpected(std::move(s.error()));
  return out;
}

Status read_json(const json::Value& v, Layout& out) {
  Layout l;
  auto s = json::RecordReader(v, "struct Layout")
               .field("updated_at", l.updated_at)
               .field_with("positions", l.positions, &Layout::read_positions)
               .finish();
  if (!s) return s;
  out = std::move(l);
  return {};
}

void write_json(json::Writer& w, const Layout& l) {
  w.begin_object();
  w.field("updated_at", l.updated_at);
  w.key("positions");
  w.begin_object();
  // Ids come out in the map's key order, which is byte order of the ids, so equal layouts write
  // the same text.
  for (const auto& [id, offset] : l.positions) {
    w.key(id);
    write_json(w, offset);
  }
  w.end_object();
  w.end_object();
}

void Layout::serialize(json::Writer& w, const Layout& l) { write_json(w, l); }

Result<Layout> Layout::deserialize(std::string_view text) { return json::from_text<Layout>(text); }

}  // namespace marrowvane_core::layout
