/*
 * Clamps a point into a rectangle and grows a running bounding rectangle over several. Every edge
 * is computed with the saturating right, bottom and sub helpers, so extreme inputs cap at the
 * 32-bit limits instead of wrapping.
 */
#include "core/geometry/rect.h"

#include <algorithm>

namespace marrowvane_core::geometry {

Point clamp_point(const Rect& r, double x, double y) {
  const double lo_x = r.x;
  // The last whole point inside is the right edge minus one; max keeps an empty extent on the left
  // edge, so x=5, w=0 gives 5..5.
  const double hi_x = std::max(lo_x, double(right(r)) - 1.0);
  const double lo_y = r.y;
  const double hi_y = std::max(lo_y, double(bottom(r)) - 1.0);
  // std::clamp would turn a NaN into an edge; a coordinate that is not a number stays.
  const double cx = std::isnan(x) ? x : std::clamp(x, lo_x, hi_x);
  const double cy = std::isnan(y) ? y : std::clamp(y, lo_y, hi_y);
  return Point{cx, cy};
}

void Union::add(const Rect& r) {
  if (empty_) {
    empty_ = false;
    x_ = r.x;
    y_ = r.y;
    right_ = right(r);
    bottom_ = bottom(r);
    return;
  }
  x_ = std::min(x_, r.x);
  y_ = std::min(y_, r.y);
  right_ = std::max(right_, right(r));
  bottom_ = std::max(bottom_, bottom(r));
}

Rect Union::rect() const {
  if (empty_) return Rect{};
  // Width and height come from a saturating subtraction, so a union spanning more than the 32-bit
  // range caps at the largest value.
  return Rect{x_, y_, sub(right_, x_), sub(bottom_, y_)};
}

}  // namespace marrowvane_core::geometry
