#include "core/discovery.h"

#include "core/json/json.h"

namespace marrowvane_core::discovery {

Status read_json(const json::Value& v, Discovered& out) {
  Discovered d;
  auto s = json::RecordReader(v, "struct Discovered")
               .field("id", d.id)
               .field("name", d.name)
               .field("addr", d.addr)
               .field_or("protocol", d.protocol)
               .field_or("app_version", d.app_version)
               .finish();
  if (!s) return s;
  out = std::move(d);
  return {};
}

void write_json(json::Writer& w, const Discovered& d) {
  w.begin_object();
  w.field("id", d.id);
  w.field("name", d.name);
  w.field("addr", d.addr);
  w.field("protocol", d.protocol);
  w.field("app_version", d.app_version);
  w.end_object();
}

Status Discovered::read_sightings(const json::Value& v, Sightings& out) { return json::read_map_replacing(v, out); }

Result<Discovered::Sightings> Discovered::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  Sightings out;
  if (auto s = read_sightings(*v, out); !s) return tl::unexpected(std::move(s.error()));
  return out;
}

void Discovered::serialize_sightings(json::Writer& w, const Sightings& sightings) { w.value(sightings); }

}  // namespace marrowvane_core::discovery
