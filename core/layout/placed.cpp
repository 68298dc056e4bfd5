/*
 * Puts every computer's screens into one global coordinate space and answers questions about it.
 * touch, ensure_placed and merge_from_except edit a Layout; ensure_placed calls touch when it adds
 * a position. Placed turns a DeviceInfo and its Offset into pairs of own and global rectangles,
 * and converts points through the screen that holds them; PlacedList reuses Placed objects between
 * rebuilds. device_across, resolve_overlap, snap and shown_screen_origin work on global
 * rectangles, doing edge arithmetic in int64_t and saturating back to int32_t.
 */
#include "core/layout/placed.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/geometry/screens.h"

namespace marrowvane_core::layout {

using geometry::add;
using geometry::bottom;
using geometry::right;
using geometry::saturate;

void touch(Layout& layout, uint64_t wall_ms) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The ceiling is the clock plus one day, held at the uint64 maximum instead of wrapping.
  const uint64_t ceiling = wall_ms > kMax - kDayMs ? kMax : wall_ms + kDayMs;
  uint64_t next;
  // Wall 1000: a stored 1500 gives 1501; a stored 500 gives 1000; a stored 1000 + 2 days gives
  // next 1, so the clock's 1000 wins.
  if (layout.updated_at > ceiling) {
    next = 1;
  } else {
    next = layout.updated_at == kMax ? kMax : layout.updated_at + 1;
  }
  layout.updated_at = std::max(wall_ms, next);
}

bool ensure_placed(Layout& layout, const device::DeviceInfo& info,
                   std::span<const device::DeviceInfo* const> known, uint64_t wall_ms) {
  if (geometry::is_screenless(info)) return false;
  if (layout.positions.contains(info.id)) return false;
  bool found = false;
  // `top` comes from the first placed computer in list order; `right_most` is the largest right
  // edge over all of them.
  int32_t right_most = 0;
  int32_t top = 0;
  for (const device::DeviceInfo* other : known) {
    if (!other || other->id == info.id || geometry::is_screenless(*other)) continue;
    auto pos = layout.positions.find(other->id);
    if (pos == layout.positions.end()) continue;
    // The other computer's bounds moved by its stored offset, which is its rectangle in global
    // coordinates.
    const Rect b = geometry::moved(geometry::bounds(*other), pos->second.x, pos->second.y);
    if (!found) {
      found = true;
      top = b.y;
      right_most = right(b);
    } else {
      right_most = std::max(right_most, right(b));
    }
  }
  const Rect b = geometry::bounds(info);
  // The offset puts the new bounds' top-left at (right_most, top). Example: others reach right
  // edge 1920 with top 0, new bounds start at (-100, 0), giving offset (2020, 0). With nothing
  // placed, the top-left goes to the global origin.
  Offset offset = found ? Offset{geometry::sub(right_most, b.x), geometry::sub(top, b.y)}
                        : Offset{geometry::sub(0, b.x), geometry::sub(0, b.y)};
  layout.positions.emplace(info.id, offset);
  touch(layout, wall_ms);
  return true;
}

bool merge_from_except(Layout& self, const Layout& other, const std::function<bool(std::string_view)>& except) {
  std::map<std::string, Offset> merged;
  // The other layout's entries go in first, so its offset wins for ids both layouts hold. An
  // excepted id is skipped here, so the next loop keeps this layout's offset for it, if it has
  // one.
  for (const auto& [id, off] : other.positions)
    if (!except || !except(id)) merged.emplace(id, off);
  for (const auto& [id, off] : self.positions) merged.emplace(id, off);  // keeps an entry already there
  const bool changed = merged != self.positions;
  self.positions = std::move(merged);
  // The stamp is taken from the other layout even when no position changed.
  self.updated_at = other.updated_at;
  return changed;
}

// ---------------------------------------------------------------------------------------------

Placed::Placed(const device::DeviceInfo& info, Offset offset) : info_(&info), offset_(offset) { reset(info, offset); }

void Placed::reset(const device::DeviceInfo& info, Offset offset) {
  info_ = &info;
  offset_ = offset;
  // clear keeps the vector's capacity. Every screen starts unshown, with its global rectangle
  // equal to its own one moved by the offset.
  screens_.clear();
  for (const auto& m : geometry::layout_screens(info))
    screens_.push_back(PlacedScreen{m.rect, geometry::moved(m.rect, offset.x, offset.y), false});
}

Placed& PlacedList::add(const device::DeviceInfo& info, Offset offset) {
  // Slots below used_ are reset in place; only a list longer than any before grows the vector.
  if (used_ < slots_.size())
    slots_[used_].reset(info, offset);
  else
    slots_.emplace_back(info, offset);
  return slots_[used_++];
}

Rect Placed::bounds() const {
  geometry::Union u;
  for (const auto& s : screens_) u.add(s.global);
  return u.rect();
}

void Placed::show_at(const Rect& own, const Rect& global) {
  // The screen is taken out and appended, so a shown screen moves to the end of the list. The
  // first-match lookups below see it last.
  std::erase_if(screens_, [&](const PlacedScreen& s) { return s.own == own; });
  screens_.push_back(PlacedScreen{own, global, true});
}

namespace {

template <class Pick>
const PlacedScreen* find_screen(const std::vector<PlacedScreen>& screens, const Point& p, Pick pick) {
  for (const auto& s : screens)
    if (geometry::contains(pick(s), p)) return &s;
  const PlacedScreen* best = nullptr;
  double best_d = 0;
  for (const auto& s : screens) {
    const double d = geometry::distance2(geometry::clamp_point(pick(s), p), p);
    if (!best || d < best_d) {
      best = &s;
      best_d = d;
    }
  }
  return best;
}

}  // namespace

const PlacedScreen* Placed::screen_at(const Point& global) const {
  return find_screen(screens_, global, [](const PlacedScreen& s) -> const Rect& { return s.global; });
}

const PlacedScreen* Placed::screen_of(const Point& own) const {
  return find_screen(screens_, own, [](const PlacedScreen& s) -> const Rect& { return s.own; });
}

Point Placed::to_global(const Point& p) const {
  const PlacedScreen* s = screen_of(p);
  // Example: own (0,0,2000,1000) shown as global (100,0,1000,500) maps (1000,500) to (600,250). A
  // zero-sized side uses factor 1, and without screens only the offset is added.
  if (!s) return Point{p.x + offset_.x, p.y + offset_.y};
  const double kx = s->own.w > 0 ? double(s->global.w) / double(s->own.w) : 1.0;
  const double ky = s->own.h > 0 ? double(s->global.h) / double(s->own.h) : 1.0;
  return Point{(p.x - s->own.x) * kx + s->global.x, (p.y - s->own.y) * ky + s->global.y};
}

Point Placed::to_own(const Point& g) const {
  const PlacedScreen* s = screen_at(g);
  // Inverse of to_global: the screen is found by its global rectangle and the scale factors are
  // reversed.
  if (!s) return Point{g.x - offset_.x, g.y - offset_.y};
  const double kx = s->global.w > 0 ? double(s->own.w) / double(s->global.w) : 1.0;
  const double ky = s->global.h >= 1 ? double(s->own.h) / double(s->global.h) : 1.0;
  return Point{(g.x - s->global.x) * kx + s->own.x, (g.y - s->global.y) * ky + s->own.y};
}

// ---------------------------------------------------------------------------------------------

const Placed* device_across(std::span<const Placed> list, std::optional<std::string_view> except, const Point& at,
                            double mx, double my) {
  auto excepted = [&](const Placed& p) { return except && p.id() == *except; };
  // The first pass returns the first computer, in list order, that has a screen holding the point
  // exactly.
  for (const auto& p : list) {
    if (excepted(p)) continue;
    for (const auto& s : p.screens())
      if (geometry::contains(s.global, at)) return &p;
  }
  auto nearly = [&](const Placed& p) {
    for (const auto& s : p.screens()) {
      // The screen is grown by mx on the left and right and by my on the top and bottom. The right
      // and bottom bounds stay exclusive.
      if (double(s.global.x) - mx <= at.x && at.x < double(right(s.global)) + mx && double(s.global.y) - my <= at.y &&
          at.y < double(bottom(s.global)) + my)
        return true;
    }
    return false;
  };
  auto least = [&](const Placed& p) {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& s : p.screens()) {
      const double d = geometry::distance2(geometry::clamp_point(s.global, at), at);
      // A NaN distance is skipped; a computer with only such screens scores infinity.
      if (std::isnan(d)) continue;
      best = std::min(best, d);
    }
    return best;
  };
  const Placed* choice = nullptr;
  double choice_d = 0;
  for (const auto& p : list) {
    if (excepted(p) || !nearly(p)) continue;
    const double d = least(p);
    // A strict comparison keeps the earlier computer on a tie.
    if (!choice || choice_d > d) {
      choice = &p;
      choice_d = d;
    }
  }
  return choice;
}

std::pair<int32_t, int32_t> resolve_overlap(const Rect& moving, std::span<const Rect> others) {
  if (others.empty()) return {0, 0};
  Rect m = moving;
  int64_t total_x = 0, total_y = 0;
  for (int round = 0; round < 8; ++round) {
    const Rect* hit = nullptr;
    for (const auto& o : others) {
      // The overlap test is strict, so rectangles that only share an edge do not collide.
      if (o.x < right(m) && right(o) > m.x && o.y < bottom(m) && bottom(o) > m.y) {
        hit = &o;
        break;
      }
    }
    if (!hit) break;
    const Rect& o = *hit;
    // The four pushes are: left until touching o, right past o, up, and down. The smallest in
    // magnitude wins, earlier on ties. Example: m at x 0..100 and o at x 90..200 give -10 and 200,
    // so with larger vertical pushes m moves 10 left. Overlap can remain after eight rounds.
    const int64_t pushes[4] = {int64_t{o.x} - right(m), int64_t{right(o)} - m.x, int64_t{o.y} - bottom(m),
                               int64_t{bottom(o)} - m.y};
    int best = 0;
    for (int i = 1; i < 4; ++i)
      if (std::llabs(pushes[i]) < std::llabs(pushes[best])) best = i;
    const int32_t push = saturate<int32_t>(pushes[best]);
    if (best < 2) {
      m.x = add(m.x, push);
      total_x += push;
    } else {
      m.y = add(m.y, push);
      total_y += push;
    }
  }
  return {saturate<int32_t>(total_x), saturate<int32_t>(total_y)};
}

std::pair<int32_t, int32_t> snap(const Rect& m, std::span<const Rect> others, int32_t threshold) {
  if (others.empty()) return {0, 0};
  std::optional<int64_t> best_x, best_y;
  auto consider = [&](std::optional<int64_t>& best, int64_t d) {
    // Distances beyond the threshold are ignored. On each axis the smallest remaining one wins,
    // earlier on ties. Example with threshold 8: m's right edge at 100 and o.x at 105 give a shift
    // of +5.
    if (std::llabs(d) > threshold) return;
    if (!best || std::llabs(d) < std::llabs(*best)) best = d;
  };
  for (const auto& o : others) {
    // The first four candidates make edges touch side by side; the last four line up edges on the
    // same side.
    consider(best_x, int64_t{o.x} - right(m));
    consider(best_x, int64_t{right(o)} - m.x);
    consider(best_y, int64_t{o.y} - bottom(m));
    consider(best_y, int64_t{bottom(o)} - m.y);
    consider(best_x, int64_t{o.x} - m.x);
    consider(best_x, int64_t{right(o)} - right(m));
    consider(best_y, int64_t{o.y} - m.y);
    consider(best_y, int64_t{bottom(o)} - bottom(m));
  }
  return {saturate<int32_t>(best_x.value_or(0)), saturate<int32_t>(best_y.value_or(0))};
}

std::pair<int32_t, int32_t> shown_screen_origin(const Rect& a, const Rect& s, const Rect& t, int32_t w, int32_t h) {
  // The gap between the placed bounds and the other device on each axis is negative when they
  // overlap; the larger gap picks the side.
  const int64_t hgap = std::max(int64_t{s.x} - right(t), int64_t{t.x} - right(s));
  const int64_t vgap = std::max(int64_t{s.y} - bottom(t), int64_t{t.y} - bottom(s));
  const int64_t cx = saturate<int32_t>(double(t.x) + double(t.w) * 0.5);
  const int64_t cy = saturate<int32_t>(double(t.y) + double(t.h) * 0.5);
  // An empty range (only for screens without extent) keeps its lower end.
  auto limit = [](int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); };
  int64_t x, y;
  if (hgap >= vgap) {
    x = int64_t{t.x} - right(s) >= int64_t{s.x} - right(t) ? int64_t{right(a)} : int64_t{a.x} - w;
    // The other device's centre is carried into own coordinates and the screen is centred on it.
    // Clamping keeps at least one row against `a`. Example: a (0,0,1920,1080), s
    // (1000,0,1920,1080), t (2920,200,1280,720), h 720: hgap 0 beats vgap -880, so x is 1920 and y
    // is 0 + 560 - 0 - 360 = 200.
    y = limit(int64_t{a.y} + cy - s.y - h / 2, int64_t{a.y} - h + 1, int64_t{bottom(a)} - 1);
  } else {
    y = int64_t{t.y} - bottom(s) >= int64_t{s.y} - bottom(t) ? int64_t{bottom(a)} : int64_t{a.y} - h;
    x = limit(int64_t{a.x} + cx - s.x - w / 2, int64_t{a.x} - w + 1, int64_t{right(a)} - 1);
  }
  return {saturate<int32_t>(x), saturate<int32_t>(y)};
}

}  // namespace marrowvane_core::layout
