#include "app/runtime/mirroring.h"

#include <limits>

namespace marrowvane::runtime::mirroring {

namespace {

// width × height × detail × fps, held at the top of 64 bits rather than wrapping: a wrapped
// product would make a huge capture look cheap.
uint64_t picture_rate(const ipc::MirrorPlan& p) {
  const uint64_t area = uint64_t(p.width) * p.height;
  const uint64_t per_frame = uint64_t(uint32_t(p.detail) * p.fps);
  if (per_frame != 0 && area > std::numeric_limits<uint64_t>::max() / per_frame)
    return std::numeric_limits<uint64_t>::max();
  return area * per_frame;
}

}  // namespace

bool covers(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted) {
  return running.width >= wanted.width && running.height >= wanted.height && running.detail >= wanted.detail &&
         running.fps >= wanted.fps;
}

bool covers_closely(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted) {
  if (!covers(running, wanted)) return false;
  return double(picture_rate(wanted)) * 1.25 >= double(picture_rate(running));
}

}  // namespace marrowvane::runtime::mirroring
