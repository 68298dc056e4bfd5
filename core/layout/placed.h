// Global placement: every computer's screens put into one coordinate space by the offset the
// layout stores for it, the look-up of the computer across an edge, and the layout editor's
// snapping and overlap helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device.h"
#include "core/geometry/rect.h"
#include "core/layout.h"

namespace marrowvane_core::layout {

using geometry::Point;
using geometry::Rect;
// Where a computer's own origin lies in global coordinates.
using Offset = RawOffset;

// Milliseconds a layout stamp may lie ahead of the wall clock and still be trusted.
inline constexpr uint64_t kDayMs = 86'400'000;

// Raises the layout's time stamp after a change of its positions: past every earlier stamp,
// never older than the clock, and a stamp more than a day ahead is pulled back to the clock.
void touch(Layout& layout, uint64_t wall_ms);

// Gives the computer a position when it has layout screens and none yet: to the right of
// everything placed, its top level with the first placed computer in the list's order. The
// list holds every known computer in id order (the placed one may be in it). Returns whether
// a position was added.
bool ensure_placed(Layout& layout, const device::DeviceInfo& info,
                   std::span<const device::DeviceInfo* const> known, uint64_t wall_ms);

// Takes the other layout's positions and stamp, dropping the excepted ids it carries and
// keeping this layout's positions of ids it does not mention. Returns whether positions changed.
bool merge_from_except(Layout& self, const Layout& other, const std::function<bool(std::string_view)>& except);

struct PlacedScreen {
  Rect own;
  Rect global;
  // Put at a global rectangle of its own rather than by the offset.
  bool shown = false;
  bool operator==(const PlacedScreen&) const = default;
};

// One computer's layout screens placed in global coordinates. It refers to the engine's
// record and is rebuilt whenever the records change.
class Placed {
 public:
  Placed(const device::DeviceInfo& info, Offset offset);
  // Places another computer (or the same again) in this object, keeping the storage of the
  // screens: rebuilding a placement then allocates nothing.
  void reset(const device::DeviceInfo& info, Offset offset);

  const device::DeviceInfo& info() const { return *info_; }
  const std::string& id() const { return info_->id; }
  Offset offset() const { return offset_; }
  const std::vector<PlacedScreen>& screens() const { return screens_; }

  // The union of the global rectangles; the zero rectangle without screens.
  Rect bounds() const;
  // Shows the screen whose own rectangle is `own` at the global rectangle `global` instead.
  void show_at(const Rect& own, const Rect& global);
  // The screen holding the global (or own) point, else the nearest; none without screens.
  const PlacedScreen* screen_at(const Point& global) const;
  const PlacedScreen* screen_of(const Point& own) const;
  Point to_global(const Point& own) const;
  Point to_own(const Point& global) const;

 private:
  const device::DeviceInfo* info_;
  Offset offset_;
  std::vector<PlacedScreen> screens_;
};

// A list of placements rebuilt over and over (on every pointer move) that keeps its entries and
// their storage between rebuilds: once it has held its largest desk, rebuilding allocates
// nothing. Entries refer to records the caller keeps alive until the next rebuild.
class PlacedList {
 public:
  void clear() { used_ = 0; }
  Placed& add(const device::DeviceInfo& info, Offset offset);
  std::span<const Placed> view() const { return {slots_.data(), used_}; }

 private:
  std::vector<Placed> slots_;
  size_t used_ = 0;
};

// The computer of the list (passing over `except`) with a screen that holds the global point,
// else the nearest of those whose screens nearly hold it within the margins.
const Placed* device_across(std::span<const Placed> list, std::optional<std::string_view> except, const Point& at,
                            double mx, double my);

// The shift that pushes the moving rectangle out of the others, at most eight pushes.
std::pair<int32_t, int32_t> resolve_overlap(const Rect& moving, std::span<const Rect> others);
// The shift that lines the moving rectangle's edges up with the others' within the threshold.
std::pair<int32_t, int32_t> snap(const Rect& moving, std::span<const Rect> others, int32_t threshold);
// Where a screen of size w x h made for another device goes: beside this computer's screens
// on the side where that device stands, centred on it along the shared edge.
std::pair<int32_t, int32_t> shown_screen_origin(const Rect& own_bounds, const Rect& placed_bounds, const Rect& other,
                                                int32_t w, int32_t h);

}  // namespace marrowvane_core::layout
