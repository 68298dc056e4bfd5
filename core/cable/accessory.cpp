/*
 * Converts a plugged phone to and from a JSON object with "serial" and "name", and builds the
 * indexed identification strings for accessory mode. read_json fills a local copy and assigns it
 * to out only when the whole record reads. A failed read leaves out untouched.
 */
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

std::string download_page() { return fmt::format("https://{}/#download", MARROWVANE_SITE); }

std::vector<std::pair<uint16_t, std::string>> strings(std::string_view serial, std::string_view version) {
  return {{0, "Marrowvane"},
          {1, "Marrowvane"},
          {2, "Marrowvane, over the cable"},
          {3, std::string(version)},
          {4, download_page()},
          {5, std::string(serial)}};
}

}  // namespace marrowvane_core::cable::accessory
