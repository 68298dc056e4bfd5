#include "core/cable/accessory.h"

#include "core/json/json.h"

namespace marrowvane_core::cable::accessory {

Status read_json(const json::Value& v, PluggedPhone& out) {
  PluggedPhone p;
  auto s = json::RecordReader(v, "struct PluggedPhone").field("serial", p.serial).field("name", p.name).finish();
  if (!s) return s;
  out = std::move(p);
  return {};
}

void write_json(json::Writer& w, const PluggedPhone& p) {
  w.begin_object();
  w.field("serial", p.serial);
  w.field("name", p.name);
  w.end_object();
}

Result<std::vector<PluggedPhone>> PluggedPhone::deserialize(std::string_view text) {
  return json::from_text<std::vector<PluggedPhone>>(text);
}

}  // namespace marrowvane_core::cable::accessory
