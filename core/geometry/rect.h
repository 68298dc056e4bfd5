// Rectangles and points on screens, with the arithmetic every placement and routing step
// shares. Coordinates are whole points, x to the right and y downward; rectangles are
// half-open. Edges and sums saturate at the signed 32-bit limits, so rectangles from another
// computer can never overflow.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/geometry.h"
#include "core/protocol/input.h"

namespace marrowvane_core::geometry {

// A screen rectangle; the stored and exchanged form is the same record.
using Rect = RawRect;
// A pointer position.
using Point = protocol::Point;

// The one narrowing used everywhere in placement and routing: a wider integer or a float
// brought into the range of T, saturating at its limits; a NaN becomes 0.
template <class T, class From>
constexpr T saturate(From v) {
  static_assert(std::is_integral_v<T>);
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<From>(lo)) return lo;
    if (v >= static_cast<From>(hi)) return hi;
    return static_cast<T>(v);
  } else if constexpr (std::is_signed_v<From>) {
    const int64_t w = v;
    if constexpr (std::is_signed_v<T>) {
      if (w < int64_t{lo}) return lo;
      if (w > int64_t{hi}) return hi;
    } else {
      if (w < 0) return 0;
      if (uint64_t(w) > uint64_t{hi}) return hi;
    }
    return static_cast<T>(w);
  } else {
    const uint64_t w = v;
    if (w > uint64_t(hi)) return hi;
    return static_cast<T>(w);
  }
}

// a + b and a - b for coordinates, saturating.
constexpr int32_t add(int32_t a, int32_t b) { return saturate<int32_t>(int64_t{a} + int64_t{b}); }
constexpr int32_t sub(int32_t a, int32_t b) { return saturate<int32_t>(int64_t{a} - int64_t{b}); }

constexpr int32_t right(const Rect& r) { return add(r.x, r.w); }
constexpr int32_t bottom(const Rect& r) { return add(r.y, r.h); }

// Whether the point lies on the rectangle (half-open), compared in 64-bit floats.
inline bool contains(const Rect& r, double x, double y) {
  return double(r.x) <= x && x < double(right(r)) && double(r.y) <= y && y < double(bottom(r));
}
inline bool contains(const Rect& r, const Point& p) { return contains(r, p.x, p.y); }

// The rectangle moved by (dx, dy), size unchanged.
constexpr Rect moved(const Rect& r, int32_t dx, int32_t dy) { return Rect{add(r.x, dx), add(r.y, dy), r.w, r.h}; }

// The nearest point of the rectangle: each coordinate limited to the last whole point inside;
// an empty extent collapses to the left or top edge, and a NaN coordinate stays as it is.
Point clamp_point(const Rect& r, double x, double y);
inline Point clamp_point(const Rect& r, const Point& p) { return clamp_point(r, p.x, p.y); }

// Squared distance between two points.
inline double distance2(const Point& a, const Point& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Grows a running union by one rectangle (the first one starts it).
class Union {
 public:
  void add(const Rect& r);
  // The union, or the zero rectangle when nothing was added.
  Rect rect() const;
  bool empty() const { return empty_; }

 private:
  bool empty_ = true;
  int32_t x_ = 0, y_ = 0, right_ = 0, bottom_ = 0;
};

}  // namespace marrowvane_core::geometry
