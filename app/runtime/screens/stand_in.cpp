// The display that stands in for a driver's screen (screen_roles.h): the display the watch
// window shows a new screen on is marked as showing the driver's screen, and the marked list
// goes to the engine and on to the peers, so that in the layout it takes that screen's place.
#include <cmath>
#include <limits>

#include "app/runtime/pushes.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "core/log.h"

namespace marrowvane::runtime::driven {

namespace {

// A non-finite, zero or negative scale counts as 1.
float scale_of(const mc::device::Monitor& m) { return std::isfinite(m.scale) && m.scale > 0 ? m.scale : 1.0f; }

// Rounded half away from zero in 32-bit float; negative gives 0, too large saturates.
int64_t pixels(int32_t points, float scale) {
  // For example, 1280 points at scale 1.5 give 1920. NaN fails `v > 0` and gives 0.
  const float v = std::round(static_cast<float>(points) * scale);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return 4294967295;
  return static_cast<int64_t>(v);
}

// The box is half-open, so a point on the right or bottom edge lies outside it.
bool contains(const mc::geometry::RawRect& r, float px, float py) {
  const float x0 = static_cast<float>(r.x), y0 = static_cast<float>(r.y);
  return x0 <= px && px < x0 + static_cast<float>(r.w) && y0 <= py && py < y0 + static_cast<float>(r.h);
}

}  // namespace

// A candidate is a display, not among `excluded`, whose scaled size is within 2 pixels of the
// view's size each way; for example, 1280x720 at scale 1.5 matches a 1920x1080 view. One candidate
// wins outright. With several, the first that holds the view's point, as given or divided by its
// scale, wins; otherwise it is the first candidate.
std::optional<size_t> pick_display(const std::vector<mc::device::Monitor>& displays,
                                   const std::vector<mc::geometry::RawRect>& excluded, const ipc::ViewMonitor& view) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    if (std::find(excluded.begin(), excluded.end(), d.rect) != excluded.end()) continue;
    const float sc = scale_of(d);
    if (std::llabs(pixels(d.rect.w, sc) - int64_t{view.width}) <= 2 &&
        std::llabs(pixels(d.rect.h, sc) - int64_t{view.height}) <= 2)
      candidates.push_back(i);
  }
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return candidates.front();
  const float px = static_cast<float>(view.x), py = static_cast<float>(view.y);
  for (size_t i : candidates) {
    const auto& d = displays[i];
    const float sc = scale_of(d);
    if (contains(d.rect, px, py) || contains(d.rect, px / sc, py / sc)) return i;
  }
  return candidates.front();
}

void mark_stand_in_monitors(SharedState& s, std::vector<mc::device::Monitor>& displays) {
  // Every mark is cleared first, so a display is marked only while each condition below holds.
  for (auto& d : displays) d.shows.reset();
  const auto w = watch_seam::facts(s);
  if (!w || !w->made || !w->started) return;
  driven::WatchView view;
  {
    auto v = s.roles->watch_view.lock();
    view = *v;
  }
  // Only a bare picture whose display is known can stand in.
  if (!view.bare || !view.view_monitor) return;
  {
    auto engine = s.pointer.engine.lock();
    if (!*engine || !(*engine)->peers.contains(w->peer)) return;
  }
  const auto excluded = extend::made_rects(s);
  if (auto i = pick_display(displays, excluded, *view.view_monitor))
    displays[*i].shows = mc::device::Shown{w->peer, w->monitor};
}

// The marks are worked out on a copy. When they match the stored displays, the engine is not
// stepped and nothing is stored.
void refresh_local_monitors(SharedState& s) {
  auto copy = s.local_info->read()->monitors;
  if (copy.empty()) return;
  mark_stand_in_monitors(s, copy);
  if (s.local_info->read()->monitors == copy) return;
  auto shown = std::find_if(copy.begin(), copy.end(), [](const auto& d) { return d.shows.has_value(); });
  if (shown != copy.end())
    mc::log::info(kLog, "{} is showing {}'s screen, and stands in for it in the layout", shown->name,
                  peer_name(s, shown->shows->device));
  else
    mc::log::info(kLog, "no display here is showing another computer's screen now");
  // The engine takes the marked list before it is stored.
  engine_step(s, [&](Engine& e, Effects& out) { out = e.update_local_monitors(copy); });
  store_local_monitors(s, std::move(copy));
}

// The same view does nothing; a change records when it happened and marks the displays again.
void set_view_monitor(SharedState& s, const std::optional<ipc::ViewMonitor>& view) {
  {
    auto v = s.roles->watch_view.lock();
    if (v->view_monitor == view) return;
    v->view_monitor = view;
    v->view_monitor_changed_at = s.now();
  }
  driven::refresh_local_monitors(s);
}

// An unchanged bare flag returns before any display is marked again.
void set_view_bare(SharedState& s, bool bare) {
  {
    auto v = s.roles->watch_view.lock();
    if (v->bare == bare) return;
    v->bare = bare;
  }
  driven::refresh_local_monitors(s);
}

}  // namespace marrowvane::runtime::driven
