// The plan of one screen stream, shared by the video host, the platform's capture and the
// window's records.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::video {

// Size in pixels (even), frames a second (1 to 60), detail in percent of normal (50 to 400).
struct MirrorPlan {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t fps = 0;
  uint16_t detail = 100;
  bool operator==(const MirrorPlan&) const = default;
};

// {"width", "height", "fps", "detail"}; `detail` may be left out (100), and the record may be
// an array in that order.
Status read_json(const json::Value& v, MirrorPlan& out);
void write_json(json::Writer& w, const MirrorPlan& p);

}  // namespace marrowvane_core::video
