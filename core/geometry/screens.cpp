/*
 * Answers bounds, containment and clamping over one computer's layout screens, each built on
 * LayoutScreens. LayoutScreens only points into the DeviceInfo's monitor vectors, so the record
 * must outlive it and must not change while it is in use. clamp first accepts a target that is on
 * a screen; otherwise it picks a starting screen, clamps onto it, and compares the result with
 * moving along one axis only.
 */
#include "core/geometry/screens.h"

namespace marrowvane_core::geometry {

// Own monitors are used whenever any are listed, even if every one shows another screen and the
// view is empty; shared screens are only a fallback and skip nothing.
LayoutScreens::LayoutScreens(const device::DeviceInfo& info) {
  if (!info.monitors.empty()) {
    begin_ = info.monitors.data();
    end_ = begin_ + info.monitors.size();
    skip_shown_ = true;
  } else if (info.accepts_input && !info.shared_screens.empty()) {
    begin_ = info.shared_screens.data();
    end_ = begin_ + info.shared_screens.size();
  }
}

std::vector<const device::Monitor*> LayoutScreens::list() const {
  std::vector<const device::Monitor*> out;
  for (const auto& m : *this) out.push_back(&m);
  return out;
}

Rect bounds(const device::DeviceInfo& info) {
  Union u;
  for (const auto& m : layout_screens(info)) u.add(m.rect);
  return u.rect();
}

bool contains(const device::DeviceInfo& info, const Point& p) {
  for (const auto& m : layout_screens(info))
    if (contains(m.rect, p)) return true;
  return false;
}

Point clamp(const device::DeviceInfo& info, const Point& f, const Point& t) {
  const LayoutScreens screens(info);
  if (screens.empty()) return f;
  if (contains(info, t)) return t;

  // The screen the movement starts on, else the one whose nearest point is nearest to t.
  const device::Monitor* from = nullptr;
  for (const auto& m : screens) {
    if (contains(m.rect, f)) {
      from = &m;
      break;
    }
  }
  if (!from) {
    double best = 0;
    for (const auto& m : screens) {
      const double d = distance2(clamp_point(m.rect, t), t);
      // The `!from` test makes the first screen the starting best; on a tie the earlier screen
      // stays.
      if (!from || d < best) {
        from = &m;
        best = d;
      }
    }
  }
  Point result = clamp_point(from->rect, t);
  double best = distance2(result, t);
  // Keeping f.y, or keeping f.x, gives a move along one axis. A slide wins only if it lies on some
  // screen and is strictly nearer t than the clamped point.
  const Point slides[2] = {{t.x, f.y}, {f.x, t.y}};
  for (const auto& s : slides) {
    if (!contains(info, s)) continue;
    const double d = distance2(s, t);
    if (d < best) {
      best = d;
      result = s;
    }
  }
  return result;
}

}  // namespace marrowvane_core::geometry
