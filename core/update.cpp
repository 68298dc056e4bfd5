#include "core/update.h"

#include "core/json/json.h"

namespace marrowvane_core::update {

Status read_json(const json::Value& v, Artifact& out) {
  Artifact a;
  auto s = json::RecordReader(v, "struct Artifact")
               .field("url", a.url)
               .field("sha256", a.sha256)
               .field("size", a.size)
               .finish();
  if (!s) return s;
  out = std::move(a);
  return {};
}

void write_json(json::Writer& w, const Artifact& a) {
  w.begin_object();
  w.field("url", a.url);
  w.field("sha256", a.sha256);
  w.field("size", a.size);
  w.end_object();
}

Status read_json(const json::Value& v, Available& out) {
  Available a;
  auto s = json::RecordReader(v, "struct Available")
               .field("version", a.version)
               .field("notes", a.notes)
               .field("artifact", a.artifact)
               .finish();
  if (!s) return s;
  out = std::move(a);
  return {};
}

void write_json(json::Writer& w, const Available& a) {
  w.begin_object();
  w.field("version", a.version);
  w.field("notes", a.notes);
  w.field("artifact", a.artifact);
  w.end_object();
}

void write_available_field(json::Writer& w, const Available& a) { w.field("available", a); }

Result<Available> Available::deserialize(std::string_view text) { return json::from_text<Available>(text); }

}  // namespace marrowvane_core::update
