/*
 * Reads and writes a MirrorPlan as a JSON record through the project's record reader and writer.
 */
#include "core/video/plan.h"

#include "core/json/json.h"

namespace marrowvane_core::video {

Status read_json(const json::Value& v, MirrorPlan& out) {
  MirrorPlan got;
  auto s = json::RecordReader(v, "struct MirrorPlan")
               .field("width", got.width)
               .field("height", got.height)
               .field("fps", got.fps)
               .field_or("detail", got.detail)
               .finish();
  // The fields are read into a local copy, so `out` is left unchanged on failure.
  if (s) out = got;
  return s;
}

void write_json(json::Writer& w, const MirrorPlan& p) {
  w.begin_object();
  w.field("width", p.width);
  w.field("height", p.height);
  w.field("fps", p.fps);
  w.field("detail", p.detail);
  w.end_object();
}

}  // namespace marrowvane_core::video
