/*
 * Converts a Snapshot to and from JSON. read_json and write_json give the field mapping, and
 * serialize and deserialize hand the whole record to the json library's text functions.
 */
#include "core/proxy/snapshot.h"

#include "core/json/json.h"

namespace marrowvane_core::proxy {

Status read_json(const json::Value& v, Snapshot& out) {
  // Fields are read into a fresh record, so `out` keeps its old value when any field fails.
  Snapshot s;
  auto st = json::RecordReader(v, "struct Snapshot")
                .field("open", s.open)
                .field("opened", s.opened)
                .field("sent", s.sent)
                .field("received", s.received)
                .field("last_error", s.last_error)
                .finish();
  if (!st) return st;
  out = std::move(s);
  return {};
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.field("open", s.open);
  w.field("opened", s.opened);
  w.field("sent", s.sent);
  w.field("received", s.received);
  // When there is no last error, the key is left out rather than written as null.
  if (s.last_error) w.field("last_error", *s.last_error);
  w.end_object();
}

std::string Snapshot::serialize(const Snapshot& s) { return json::to_text(s); }

Result<Snapshot> Snapshot::deserialize(std::string_view text) { return json::from_text<Snapshot>(text); }

}  // namespace marrowvane_core::proxy
