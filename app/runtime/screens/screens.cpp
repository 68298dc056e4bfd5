/*
 * Routes the screen-sharing calls of the runtime loop, housekeeping and message routes to
 * watching, mirroring and the screen roles, and places the screens made here. Most calls forward
 * unchanged. `on_peer_gone` clears the computer from every module and then from the shared
 * `ScreenSharing` record. `on_mirror_stop` decides from an optional flag which side a stop belongs
 * to. `place_made_screens` copies what it needs from the engine, works out targets under the
 * made-screens lock, and moves screens only after that lock is let go.
 */
#include "app/runtime/screens/screens.h"

#include <algorithm>
#include <climits>

#include "app/runtime/screens/mirroring.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/pushes.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/screens/watching.h"
#include "core/layout/placed.h"
#include "platform/overlay.h"

namespace marrowvane::runtime::screens {

namespace overlay = marrowvane_platform::overlay;

bool is_watched(SharedState& s, const std::string& from, uint32_t monitor) {
  return watching::is_watched(s, from, monitor);
}

void on_watched_frame(SharedState& s, marrowvane_net::NetEvent::VideoFrame frame) {
  watching::on_frame(s, std::move(frame));
}

// The modules are cleared first. The watched pair and the picture drive are cleared under the
// screen-sharing lock only when they name this computer.
void on_peer_gone(SharedState& s, const std::string& id) {
  mirroring::forget_peer(s, id);
  watching::on_peer_gone(s, id);
  hide_laser_of(s, id);
  auto sharing = s.pointer.screen_sharing.lock();
  if (sharing->watching && sharing->watching->first == id) sharing->watching.reset();
  if (sharing->picture_drive == id) sharing->picture_drive.reset();
}

bool drop_unwatched_screens(SharedState& s) { return extend::drop_unwatched_made_screens(s) > 0; }

void publish_made_screens(SharedState& s) { extend::publish_made_screens(s); }
void push_local_screen_state(SharedState& s) { runtime::push_local_screen_state(s); }
void displays_changed(SharedState& s) { extend::update_made_screens(s); }
// When `next` is set, `id` is ignored.
void set_driver(SharedState& s, const std::optional<std::string>& id, bool next) {
  if (next) return driven::next_driver(s);
  driven::set_driver(s, id);
}
void stop_sharing(SharedState& s, const std::string& reason) { mirroring::stop_all_streams(s, reason); }
void adjust_streams(SharedState& s, const std::optional<std::string>& id) {
  if (id) mirroring::adjust_streams(s, *id);
  else mirroring::adjust_all_streams(s);
}

void keep_curtain(SharedState& s) { privacy::keep_curtain(s); }
// `from_source` is optional. When it is unset or false, a stream this computer sends to `from` is
// stopped first. When it is false and no stream stopped, nothing more happens; when it is unset,
// the message falls through as a stop from the source. When it is true, it goes straight to
// watching.
void on_mirror_stop(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message::MirrorStop& m) {
  // From a watcher (or an older peer, which says nothing): the sending side first.
  if (m.from_source != true) {
    if (mirroring::stop_stream(s, from, m.monitor)) {
      mc::log::info(mirroring::kLog, "{} stopped watching a screen: {}", peer_name(s, from), m.reason);
      return;
    }
    if (m.from_source == false) return;
  }
  watching::on_mirror_stop(s, from, m.monitor, m.reason);
}
// Other message kinds give false, so the caller can route them elsewhere.
bool on_watch_update(SharedState& s, const std::string& from, const marrowvane_core::protocol::Message& m) {
  using Kind = marrowvane_core::protocol::Message::Kind;
  if (auto* timing = m.get_if<Kind::MirrorTiming>()) return watching::on_timing(s, from, *timing);
  if (auto* pointer = m.get_if<Kind::MirrorPointer>()) return watching::on_pointer(s, from, *pointer);
  return false;
}
void ask_again(SharedState& s) {
  driven::ask_made_screen_again(s);
  driven::ask_screen_again(s);
  driven::ask_driver_for_screen(s);
}
namespace {

// Clamps to the int32 range; for example, 2147483000 + 1000 becomes 2147483647.
int32_t saturated(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The box around this computer's displays, leaving out any at the made screen's own place.
std::optional<mc::geometry::RawRect> bounds_without(const std::vector<mc::device::Monitor>& displays,
                                                    const mc::geometry::RawRect& made) {
  // Each edge starts empty, and the first display seeds left and top. Right and bottom are summed
  // in 64 bits and saturated. For example, displays (0,0,1920,1080) and (1920,0,1280,1024) give
  // the box (0,0,3200,1080).
  std::optional<int64_t> left, top, right, bottom;
  for (const auto& d : displays) {
    if (d.rect == made) continue;
    left = std::min<int64_t>(left.value_or(d.rect.x), d.rect.x);
    top = std::min<int64_t>(top.value_or(d.rect.y), d.rect.y);
    right = std::max<int64_t>(right.value_or(INT64_MIN), saturated(int64_t{d.rect.x} + d.rect.w));
    bottom = std::max<int64_t>(bottom.value_or(INT64_MIN), saturated(int64_t{d.rect.y} + d.rect.h));
  }
  // When only the made screen's own rect was listed, there is no box, and that screen is skipped.
  if (!left) return std::nullopt;
  return mc::geometry::RawRect{static_cast<int32_t>(*left), static_cast<int32_t>(*top),
                               saturated(*right - *left), saturated(*bottom - *top)};
}

}  // namespace

// Copies the engine's facts under its lock, then works under the made-screens lock alone. With no
// engine or no shown screens, nothing moves.
void place_made_screens(SharedState& s) {
  std::string own;
  std::optional<std::pair<int32_t, int32_t>> position;
  std::vector<mc::device::Monitor> displays;
  std::vector<mc::engine::ShownScreen> shown;
  {
    auto engine = s.pointer.engine.lock();
    if (!*engine) return;
    own = (*engine)->local.id;
    if (auto it = (*engine)->layout.positions.find(own); it != (*engine)->layout.positions.end())
      position = std::pair{it->second.x, it->second.y};
    displays = (*engine)->local.monitors;
    shown = (*engine)->shown_screens();
  }
  if (shown.empty()) return;
  struct Move {
    std::string peer;
    std::pair<int32_t, int32_t> to;
    std::shared_ptr<marrowvane_platform::VirtualScreen> screen;
  };
  std::vector<Move> moves;
  // Names are looked up and screens moved after the lock goes.
  auto made_screens = s.roles->made_screens.lock();
  for (auto& [peer, made] : *made_screens) {
    // Only screens that are listed, still held and report a rect can be placed.
    if (!made.listed || !made.screen) continue;
    const auto rect = made.screen->rect();
    if (!rect) continue;
    // Finds where this computer shows that peer's screen at the listed monitor.
    auto at = std::find_if(shown.begin(), shown.end(), [&, &peer = peer, &made = made](const auto& sh) {
      return sh.host == peer && sh.shown == own && sh.screen == made.listed->monitor;
    });
    if (at == shown.end()) continue;
    const auto bounds = bounds_without(displays, *rect);
    if (!bounds) continue;
    // The box is shifted by this computer's layout position. With bounds (0,0,3200,1080) and
    // position (100,-50), this gives (100,-50,3200,1080); with no position, it stays as it is.
    auto moved = *bounds;
    if (position) {
      moved.x = saturated(int64_t{moved.x} + position->first);
      moved.y = saturated(int64_t{moved.y} + position->second);
    }
    const auto target = mc::layout::shown_screen_origin(*bounds, moved, at->at, rect->w, rect->h);
    // A screen already placed at this target is left alone, even if it has since moved.
    if (made.placed_at == target) continue;
    // A screen already at the target only gets its placement recorded.
    if (rect->x != target.first || rect->y != target.second) moves.push_back({peer, target, made.screen});
    made.placed_at = target;
  }
  { auto released = std::move(made_screens); }
  for (const auto& m : moves) {
    mc::log::info("marrowvane::runtime::driven",
                  "the screen made for {} goes to ({}, {}), beside the edge its display is at in the layout",
                  peer_name(s, m.peer), m.to.first, m.to.second);
    m.screen->move_to(m.to.first, m.to.second);
  }
}

}  // namespace marrowvane::runtime::screens
