// Crossing screen edges: the press against an edge, the computer across, arrival on a peer,
// dead corners, pushes at empty edges (waking and the nudge) and the wheel for a peer.
#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/engine/engine.h"
#include "core/geometry/screens.h"

namespace marrowvane_core::engine {

using geometry::bottom;
using geometry::right;

namespace {

// The rectangle of this computer's layout screen holding p, else the bounds of them all.
Rect screen_or_bounds(const DeviceInfo& info, const Point& p) {
  // The first layout screen holding p wins. A point on no screen falls back to the bounds of all
  // of them.
  for (const auto& m : geometry::layout_screens(info))
    if (geometry::contains(m.rect, p)) return m.rect;
  return geometry::bounds(info);
}

Point plus(const Point& p, Offset o) { return Point{p.x + o.x, p.y + o.y}; }

// At least 120, or twice the edge resistance if that is larger. For example, a resistance of 100
// gives 200, and 40 gives 120.
double threshold(const EngineSettings& s) { return std::fmax(2.0 * s.edge_resistance, 120.0); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Edge geometry

std::optional<Side> side_crossed(const Rect& s, const Point& t) {
  // Index 0 measures how far t is past the left edge, 1 the right, 2 the top, 3 the bottom. right
  // and bottom lie one past the last pixel. For example, with x 0 and width 1920, t.x of 1925
  // gives 6.
  const double over[4] = {double(s.x) - t.x, t.x - double(right(s)) + 1, double(s.y) - t.y,
                          t.y - double(bottom(s)) + 1};
  std::optional<Side> side;
  double best = 0;
  for (Side i = 0; i < 4; ++i) {
    // Only a strictly positive distance counts, and on a tie the earlier index is kept. A point
    // inside s gives none.
    if (over[i] > best) {
      best = over[i];
      side = i;
    }
  }
  return side;
}

Point edge_point(const Rect& s, Side side, const Point& t) {
  if (side == kTop || side == kBottom) {
    // The max keeps the range valid for a zero-width screen. Without it, the clamp's upper bound
    // would fall below its lower bound.
    const double hi = std::max(double(s.x), double(right(s)) - 1);
    return Point{std::clamp(t.x, double(s.x), hi), t.y};
  }
  const double hi = std::max(double(s.y), double(bottom(s)) - 1);
  return Point{t.x, std::clamp(t.y, double(s.y), hi)};
}

// Used when a push near a corner finds nothing across the first side. For example, a move past the
// right edge that is also above the top gives kTop.
std::optional<Side> second_side(const Rect& s, Side side, const Point& t) {
  if (side == kLeft || side == kRight) {
    if (t.y < s.y) return kTop;
    if (t.y > double(bottom(s)) - 1) return kBottom;
    return std::nullopt;
  }
  if (t.x < s.x) return kLeft;
  if (t.x > double(right(s)) - 1) return kRight;
  return std::nullopt;
}

// The distance outside the rectangle along the axis that is furthest out; 0 when t is inside. For
// example, with right at 1920, a t.x of 1925 gives 6.
double overshoot(const Rect& s, const Point& t) {
  auto axis = [](double v, double lo, double end) {
    if (v >= lo && v < end) return 0.0;
    return std::max({lo - v, v - end + 1, 0.0});
  };
  return std::max(axis(t.x, s.x, right(s)), axis(t.y, s.y, bottom(s)));
}

bool dead_corner(std::span<const Rect> screens, uint8_t corners, const Point& p, double reach) {
  // Bit i of corners marks a corner: 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right. The
  // test !(reach > 0) also rejects a NaN reach.
  if (corners == 0 || !(reach > 0)) return false;
  const Rect* s = nullptr;
  for (const auto& r : screens) {
    if (geometry::contains(r, p)) {
      s = &r;
      break;
    }
  }
  if (!s) return false;
  auto on_other = [&](double x, double y) {
    for (const auto& r : screens)
      if (!(r == *s) && geometry::contains(r, x, y)) return true;
    return false;
  };
  const double l = s->x, t = s->y, r = right(*s), b = bottom(*s);
  for (int i = 0; i < 4; ++i) {
    if (!(corners & (1u << i))) continue;
    const bool left = i == 0 || i == 2;
    const bool top = i < 2;
    if (!(left ? p.x < l + reach : p.x >= r - reach)) continue;
    if (!(top ? p.y < t + reach : p.y >= b - reach)) continue;
    // A corner where another screen adjoins, either sideways or above/below, is not dead, since
    // the pointer can move on through it.
    if (on_other(left ? l - 1 : r, top ? t : b - 1)) continue;
    if (on_other(left ? l : r - 1, top ? t - 1 : b)) continue;
    return true;
  }
  return false;
}

bool Engine::in_dead_corner(const Point& own) const {
  // Reuses scratch_.rects, so no new storage is made on each move.
  if (settings.dead_corners == 0) return false;  // as by default: no need to gather the screens
  auto& rects = scratch_.rects;
  rects.clear();
  for (const auto& m : geometry::layout_screens(local)) rects.push_back(m.rect);
  return dead_corner(rects, settings.dead_corners, own, settings.dead_corner_px);
}

// ---------------------------------------------------------------------------------------------
// The press

void Engine::hold_or_begin_press(Side side, uint64_t now) {
  // Pushing on against the same side keeps the running press. A new press notes a second touch
  // when the last press on that side ended within switch_double_tap_ms.
  if (press && press->side == side) return;
  const bool second =
      last_press.side == side && sat_sub(now, last_press.at) <= settings.switch_double_tap_ms;
  press = EdgePress{0, now, side, second};
}

// The press holds until its total reaches edge_resistance. If a delay or double tap is configured,
// it also needs the delay to pass or a second touch. With delay 0 and tap 300, only a second push
// within 300 ms crosses.
bool Engine::press_waits(uint64_t now) const {
  const EdgePress& p = *press;
  if (p.total < settings.edge_resistance) return true;
  const uint64_t delay = settings.switch_delay_ms, tap = settings.switch_double_tap_ms;
  if (delay != 0 || tap != 0) {
    const bool delay_unmet = delay == 0 || sat_sub(now, p.since) < delay;
    const bool no_second_touch = !(tap != 0 && p.second_touch);
    if (delay_unmet && no_second_touch) return true;
  }
  return false;
}

void Engine::coming_away(const Rect& s, const Point& at, uint64_t now) {
  // With no press, only the nudge push is cleared.
  if (!press) {
    nudge_push = NudgePush{};
    return;
  }
  double d = 0;
  switch (press->side) {
    case kLeft: d = at.x - s.x; break;
    case kRight: d = double(right(s)) - 1 - at.x; break;
    case kTop: d = at.y - s.y; break;
    default: d = double(bottom(s)) - 1 - at.y; break;
  }
  // The press only ends once the pointer is at least 4 px back from its edge, so jitter at the
  // edge keeps it alive.
  if (d < 4) return;
  last_press = LastPress{press->side, now};
  press.reset();
  nudge_push = NudgePush{};
}

// ---------------------------------------------------------------------------------------------
// The computer across

std::optional<Landing> Engine::look_across(std::span<const Placed> list, std::optional<std::string_view> except,
                                           std::optional<Side> side, const Point& g) const {
  const double m = settings.edge_reach;
  // Reach applies only across the side pushed: a left or right side widens x, a top or bottom side
  // widens y. No side widens both.
  const double mx = !side || *side == kLeft || *side == kRight ? m : 0.0;
  const double my = !side || *side == kTop || *side == kBottom ? m : 0.0;
  const Placed* chosen = layout::device_across(list, except, g, mx, my);
  if (!chosen) return std::nullopt;
  Point at = chosen->to_own(g);
  // Clamps the landing onto the chosen computer's screens.
  at = geometry::clamp(chosen->info(), at, at);
  return Landing{chosen->id() == local.id, chosen->id(), at};
}

std::optional<Landing> Engine::computer_at(std::optional<std::string_view> except, std::optional<Side> side,
                                           const Point& g) const {
  return look_across(place_desk(scratch_.desk, true), except, side, g);
}

std::optional<std::string_view> Engine::sleeper_across(std::optional<Side> side, const Point& g) const {
  auto& sleeping = scratch_.sleepers;
  sleeping.clear();
  // Only known computers with wake data that are neither this computer, nor connected, nor without
  // a layout position are candidates.
  for (const auto& [id, info] : known) {
    if (info.wake.empty() || id == local.id || peers.contains(id)) continue;
    auto pos = layout.positions.find(id);
    if (pos != layout.positions.end()) sleeping.add(info, pos->second);
  }
  auto found = look_across(sleeping.view(), std::nullopt, side, g);
  if (!found) return std::nullopt;
  return found->id;
}

// ---------------------------------------------------------------------------------------------
// Crossing tests

Verdict Engine::crossing_at_home(const Point& p, const Point& t, const Point& r, uint64_t now, Effects& out) {
  const std::span<const Placed> desk = place_desk(scratch_.desk, true);
  // 255 means no shown screen was involved, 1 means a crossing through one was handled, and 0
  // means the move passes.
  const uint8_t shown = through_shown(desk, p, t, out);
  if (shown != 255) return shown == 1 ? Verdict::Swallow : Verdict::Pass;

  // place_desk puts this computer last; everything before it is a connected computer.
  const Offset o = desk.back().offset();
  const std::span<const Placed> connected = desk.first(desk.size() - 1);
  const Rect s = screen_or_bounds(local, p);
  std::optional<Side> side = side_crossed(s, t);
  // The point on the crossed edge, moved by this computer's offset into desk coordinates.
  const Point probe = plus(side ? edge_point(s, *side, t) : t, o);
  std::optional<Landing> found = look_across(connected, std::nullopt, side, probe);
  if (!found && side) {
    if (auto second = second_side(s, *side, t)) {
      found = look_across(connected, std::nullopt, second, plus(edge_point(s, *second, t), o));
      if (found) side = second;
    }
  }
  // A computer found while t is still inside the screen is not a crossing, so the press ends and
  // the move passes.
  if (found && !side) {
    end_press();
    return Verdict::Pass;
  }
  if (found) {
    if (in_dead_corner(geometry::clamp(local, p, t))) {
      end_press();
      return Verdict::Pass;
    }
    hold_or_begin_press(*side, now);
    // Each move adds at least 1, so a push that does not go past the edge still adds to the press.
    press->total += std::max(overshoot(s, t), 1.0);
    if (press_waits(now)) return Verdict::Pass;
    end_press();
    // Stores r, clamped to this computer's screens, in home_at before arriving on the peer.
    home_at = geometry::clamp(local, r, r);
    arrive_on(found->id, true, *side, found->at, out);
    return Verdict::Swallow;
  }
  end_press();
  // The first side's probe, also when a second side was tried.
  const std::optional<Side> first = side_crossed(s, t);
  // With nothing across, a sleeping computer there gets the wake push; otherwise the push counts
  // toward the nudge.
  if (auto sleeper = sleeper_across(first, probe))
    push_to_wake(*sleeper, p, t, now, out);
  else
    push_to_nudge(p, t, now, out);
  return Verdict::Pass;
}

bool Engine::crossing_on_peer(const Placed& placed, const Point& g, uint64_t now, Effects& out) {
  const auto* at = placed.screen_at(mode.pos);
  // The peer screen under the current position, else the peer's whole bounds.
  const Rect s = at ? at->global : placed.bounds();
  std::optional<Side> side = side_crossed(s, g);
  if (!side) return false;
  // Excludes the peer itself, so only another computer, or home, can be found.
  std::optional<Landing> found = computer_at(mode.target, side, edge_point(s, *side, g));
  if (!found) {
    if (auto second = second_side(s, *side, g)) {
      found = computer_at(mode.target, second, edge_point(s, *second, g));
      if (found) side = second;
    }
  }
  if (!found) return false;

  // The place the pointer would keep on the peer, tested against the peer's corners.
  const Point from_own = placed.to_own(mode.pos);
  const Point to_own = placed.to_own(g);
  // Moves from the current to the new position clamped to the peer's screens, then back into desk
  // coordinates.
  const Point kept = placed.to_global(geometry::clamp(placed.info(), from_own, to_own));
  auto& rects = scratch_.rects;
  rects.clear();
  if (settings.dead_corners != 0)  // none by default: no need to gather the screens
    for (const auto& screen : placed.screens()) rects.push_back(screen.global);
  if (dead_corner(rects, settings.dead_corners, kept, settings.dead_corner_px)) {
    end_press();
    return false;
  }
  hold_or_begin_press(*side, now);
  press->total += std::max(overshoot(s, g), 1.0);
  if (press_waits(now)) return false;

  // The landing names the engine's record of the computer, which the steps below leave alone.
  const Landing landing = *found;
  // let_go and the arrival change the mode, so the landing is copied first.
  let_go(mode.target, out);
  if (landing.home)
    come_home(*side, landing.at, out);
  else
    arrive_on(landing.id, false, *side, landing.at, out);
  return true;
}

// Maps t from this computer's shown screen to desk coordinates by the ratio of its global to own
// size. For example, an own width of 1920 shown at 960 gives kx 0.5. It then finds whichever shown
// screen holds that point.
uint8_t Engine::through_shown(std::span<const Placed> list, const Point& p, const Point& t, Effects& out) {
  const Placed& me = list.back();
  const Offset o = me.offset();

  const layout::PlacedScreen* from = nullptr;
  for (const auto& s : me.screens()) {
    if (s.shown && geometry::contains(s.own, p)) {
      from = &s;
      break;
    }
  }
  Point g = plus(t, o);
  if (from) {
    const double kx = from->own.w > 0 ? double(from->global.w) / from->own.w : 1.0;
    const double ky = from->own.h > 0 ? double(from->global.h) / from->own.h : 1.0;
    g = Point{(t.x - from->own.x) * kx + from->global.x, (t.y - from->own.y) * ky + from->global.y};
  }

  std::optional<Landing> landing;
  for (const auto& placed : list) {
    for (const auto& s : placed.screens()) {
      if (!s.shown || !geometry::contains(s.global, g)) continue;
      const double kx = s.global.w > 0 ? double(s.own.w) / s.global.w : 1.0;
      const double ky = s.global.h > 0 ? double(s.own.h) / s.global.h : 1.0;
      Point at{(g.x - s.global.x) * kx + s.own.x, (g.y - s.global.y) * ky + s.own.y};
      at = geometry::clamp(placed.info(), at, at);
      landing = Landing{placed.id() == local.id, placed.id(), at};
      break;
    }
    if (landing) break;
  }
  if (!landing) {
    // Came from no shown screen and landed on none, so the caller does the normal edge test.
    if (!from) return 255;
    // No side is given, so the reach widens both axes.
    landing = look_across(list, std::nullopt, std::nullopt, g);
    if (!landing) {
      end_press();
      return 0;
    }
  }
  end_press();
  if (landing->home) {
    // Landing back inside the same shown screen is ordinary movement. Anywhere else at home warps
    // the pointer there and swallows the move.
    if (from && geometry::contains(from->own, landing->at)) return 0;
    pointer = landing->at;
    warped_to = landing->at;
    warp_state = WarpState::Pending;
    out.push_back(Effect::Warp{landing->at.x, landing->at.y});
    return 1;
  }
  home_at = geometry::clamp(local, p, p);
  // kThroughShown stands in the side slot of the arrival's record.
  arrive_on(landing->id, true, past::kThroughShown, landing->at, out);
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Arrival

Message Engine::enter_for(const std::string& id, const Point& at) const {
  protocol::body::Enter enter;
  enter.x = at.x;
  enter.y = at.y;
  // Lock states are sent only when at least one is known, and each one only when it is determined.
  if (caps_lock != LockState::Undetermined || num_lock != LockState::Undetermined) {
    protocol::LockKeys locks;
    if (caps_lock != LockState::Undetermined) locks.caps = caps_lock == LockState::On;
    if (num_lock != LockState::Undetermined) locks.num = num_lock == LockState::On;
    enter.locks = locks;
  }
  auto peer = peers.find(id);
  enter.shape = peer == peers.end() ? 0 : peer->second.shape;
  return Message(enter);
}

void Engine::arrive_on(std::string_view id_in, bool grab, uint8_t side, const Point& landing, Effects& out) {
  const std::string id(id_in);
  const auto placed = target_placement(id);
  if (!placed) return;  // callers only arrive on connected, placed computers
  const Point global = placed->to_global(landing);
  // Records where the pointer came from: the current peer when already remote, else this computer.
  note_past(past::Went{mode.remote() ? mode.target : local.id, id, side});
  mode = Mode{Mode::Kind::Remote, id, global};
  locked = false;
  relative = false;
  // Key-ups for every key sent to the earlier typing target go out before the new Enter. This
  // keeps keys from staying down there.
  if (typing_to) {
    const std::string watched = *typing_to;
    typing_to.reset();
    for (const auto& k : keys.release_all())
      out.push_back(Effect::Send{watched, Message(protocol::body::Key{k.code, false, std::nullopt})});
  }
  KeySet held;
  // Held modifiers are marked as held for the new target, so they are not sent as fresh presses.
  modifiers.for_each([&](KeyCode k) {
    if (shortcuts::is_modifier_key(k)) held.insert(k);
  });
  keys.hold(held);
  if (grab) out.push_back(Effect::Grab{true});
  announce_pointer(id, out);
  out.push_back(Effect::Send{id, enter_for(id, landing)});
  if (settings.share_clipboard) out.push_back(Effect::SendClipboard{id});
  out.push_back(Effect::Changed{});
}

bool Engine::recentre(Effects& out) {
  // Returns whether relative mode was on. A centre move is sent only when it was on, the mode is
  // remote and the target is placed.
  const bool was = relative;
  relative = false;
  if (!was || !mode.remote()) return was;
  const auto placed = target_placement(mode.target);
  if (!placed) return was;
  const Rect b = geometry::bounds(placed->info());
  // For example, bounds of 1920 by 1080 at 0,0 give the middle (960, 540).
  Point mid{b.x + std::floor(b.w * 0.5), b.y + std::floor(b.h * 0.5)};
  mid = geometry::clamp(placed->info(), mid, mid);
  mode.pos = placed->to_global(mid);
  protocol::body::MouseMove move;
  move.x = mid.x;
  move.y = mid.y;
  move.shape = placed->info().shape;
  out.push_back(Effect::Send{mode.target, Message(move)});
  return was;
}

std::pair<float, float> Engine::wheel_for(std::string_view id, float dx, float dy) const {
  auto peer = peers.find(id);
  // Flips only when both systems are known and exactly one of them is macOS. For example, a Mac
  // sending to Windows turns dy 3 into -3 before scaling.
  if (settings.swap_scroll_direction && peer != peers.end() && local.os != device::Os::Unknown &&
      peer->second.os != device::Os::Unknown &&
      ((local.os == device::Os::MacOs) != (peer->second.os == device::Os::MacOs))) {
    dx = -dx;
    dy = -dy;
  }
  float sx = static_cast<float>(settings.scroll_scale_x);
  float sy = static_cast<float>(settings.scroll_scale_y);
  if (settings.scroll_invert_x) sx = -sx;
  if (settings.scroll_invert_y) sy = -sy;
  return {dx * sx, dy * sy};
}

// ---------------------------------------------------------------------------------------------
// Pushes at edges with no computer across

void Engine::push_to_wake(std::string_view id, const Point& p, const Point& t, uint64_t now, Effects& out) {
  // Pushes toward a sleeping computer add up per id. Once the sum reaches the threshold, a Wake is
  // sent if waker.allow agrees for that id. For example, with a threshold of 120, overshoots of
  // 50, 50 and 30 wake it on the third move.
  const Rect s = screen_or_bounds(local, p);
  if (!side_crossed(s, t)) {
    settle(out);
    return;
  }
  if (in_dead_corner(geometry::clamp(local, p, t))) {
    settle(out);
    return;
  }
  double push = std::max(overshoot(s, t), 1.0);
  // Set aside rather than dropped by settle: a push that goes on keeps the id it holds.
  std::optional<Waking> pushing = std::move(waking);
  // A push toward a different sleeper starts again from zero.
  if (pushing && pushing->id != id) pushing.reset();
  if (pushing) push += pushing->push;
  settle(out);
  if (push < threshold(settings)) {
    if (pushing)
      pushing->push = push;
    else
      pushing = Waking{std::string(id), push};
    waking = std::move(pushing);
  } else if (waker.allow(id, now)) {
    out.push_back(Effect::Wake{std::string(id)});
  }
}

void Engine::push_to_nudge(const Point& p, const Point& t, uint64_t now, Effects& out) {
  // Any wake push ends here. Disabled nudging or no nearby computers clears the offer.
  waking.reset();
  const Rect b = geometry::bounds(local);
  if (!settings.nudge || nearby.empty()) {
    for (auto& e : clear_nudge()) out.push_back(std::move(e));
    return;
  }
  // Once the offer is ready, further pushes change nothing.
  if (nudge && nudge->ready) return;
  // Uses the bounds of all local screens, not the screen under p.
  const auto side = side_crossed(b, t);
  if (!side) {
    settle(out);
    return;
  }
  if (in_dead_corner(geometry::clamp(local, p, t))) {
    settle(out);
    return;
  }
  double push = std::max(overshoot(b, t), 1.0);
  // Pushes against the same side add up; a different side starts again.
  if (nudge_push.side == side) push += nudge_push.push;
  nudge_push = NudgePush{side, push};
  const double th = threshold(settings);
  // Below the threshold, any shown offer is withdrawn.
  if (push < th) {
    if (nudge) {
      nudge.reset();
      out.push_back(Effect::Changed{});
    }
    return;
  }
  // The offer is updated in place, field by field: its texts keep their storage from move to move.
  bool changed = !nudge;
  Nudge& offer = nudge ? *nudge : nudge.emplace();
  auto set = [&](auto& field, const auto& value) {
    if (field == value) return;
    field = value;
    changed = true;
  };
  set(offer.count, uint64_t(nearby.size()));
  if (nearby.size() == 1) {
    set(offer.name, nearby.front().name);
    if (!offer.id || *offer.id != nearby.front().id) {
      offer.id = nearby.front().id;
      changed = true;
    }
  } else {
    // For example, three nearby computers give the name "3 computers" and no id.
    fmt::memory_buffer several;
    fmt::format_to(std::back_inserter(several), "{} computers", nearby.size());
    set(offer.name, std::string_view(several.data(), several.size()));
    if (offer.id) {
      offer.id.reset();
      changed = true;
    }
  }
  set(offer.side, static_cast<hotkeys::Direction>(*side));
  set(offer.progress, std::clamp((push - th) / (2.5 * th - th), 0.0, 1.0));
  if (changed) out.push_back(Effect::Changed{});
  // The offer only becomes ready with exactly one nearby computer; several only ever show
  // progress.
  if (push >= 2.5 * th && nearby.size() == 1) {
    nudge->progress = 1.0;
    nudge->ready = true;
    nudge_shown_at = now;
    nudge_push = NudgePush{};
    out.push_back(Effect::Changed{});
  }
}

}  // namespace marrowvane_core::engine
