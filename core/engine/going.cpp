// Going to a computer on command: by id, in a direction, to the next one; the hotkey actions,
// Control+Alt+Delete on the driven computer and the pointer lock.
#include <cmath>

#include "core/engine/engine.h"
#include "core/geometry/screens.h"

namespace marrowvane_core::engine {

void Engine::go_to(std::string_view id_in, std::optional<Point> landing, Effects& out) {
  const std::string id(id_in);
  // Asking for this computer's own id brings the pointer home before the enabled check, so it
  // still works while sharing is paused.
  if (id == local.id) {
    bring_pointer_home(out);
    return;
  }
  if (!settings.enabled) return;
  const auto placed = target_placement(id);
  // Nothing happens for a computer with no placement, one without screens, or the one already
  // being driven.
  if (!placed || geometry::is_screenless(placed->info())) return;
  if (mode.on(id)) return;

  Point at;
  // A point that is not a number cannot be landed on; the usual landing point serves instead.
  if (landing && std::isfinite(landing->x) && std::isfinite(landing->y)) {
    at = *landing;
  } else {
    // With no usable landing point, the pointer lands at the centre of the first monitor marked
    // primary, or else the first one listed; a primary rect at x 1920, y 0, 2560 by 1440 gives
    // (3200, 720).
    const device::Monitor* first = nullptr;
    const device::Monitor* primary = nullptr;
    for (const auto& m : geometry::layout_screens(placed->info())) {
      if (!first) first = &m;
      if (!primary && m.primary) primary = &m;
    }
    const Rect r = (primary ? primary : first)->rect;
    at = Point{r.x + r.w * 0.5, r.y + r.h * 0.5};
  }
  // Both a given point and the derived centre are clamped to the target's screens.
  at = geometry::clamp(placed->info(), at, at);

  // Leaving home saves where the pointer stood (its last known spot, or else the centre of this
  // computer's bounds) in home_at; leaving another target lets that target go first.
  const bool from_home = mode.local();
  if (from_home) {
    Point here;
    if (pointer) {
      here = *pointer;
    } else {
      const Rect b = geometry::bounds(local);
      here = Point{b.x + b.w * 0.5, b.y + b.h * 0.5};
    }
    home_at = geometry::clamp(local, here, here);
    end_press();
  } else {
    let_go(mode.target, out);
  }
  arrive_on(id, from_home, past::kSent, at, out);
}

// Lock and Ctrl+Alt+Del do nothing while the pointer is home; Pause and the two driver actions
// only emit effects, changing no engine state here.
void Engine::run_action(const hotkeys::Action& action, Effects& out) {
  using Kind = hotkeys::Action::Kind;
  switch (action.kind) {
    case Kind::Home: bring_pointer_home(out); break;
    case Kind::GoTo: go_to(action.id, std::nullopt, out); break;
    case Kind::Direction: go_direction(action.direction, out); break;
    case Kind::Next: go_next(out); break;
    case Kind::Lock:
      if (mode.remote())
        for (auto& e : set_locked(!locked)) out.push_back(std::move(e));
      break;
    case Kind::Pause: out.push_back(Effect::SetEnabled{!settings.enabled}); break;
    case Kind::Driver: out.push_back(Effect::SetDriver{action.driver}); break;
    case Kind::NextDriver: out.push_back(Effect::NextDriver{}); break;
    case Kind::SendCtrlAltDel:
      if (mode.remote()) send_ctrl_alt_del_keys(out);
      break;
  }
}

// Looks one pixel past the chosen edge of the current computer's bounds, shifted by its layout
// offset, at 0.5, 0.25, 0.75, 0.05 and 0.95 along that edge, and goes to the first computer found;
// with none, nothing happens.
void Engine::go_direction(hotkeys::Direction d, Effects& out) {
  std::string current;
  Rect b;
  Offset o;
  if (mode.local()) {
    current = local.id;
    b = geometry::bounds(local);
    o = own_offset();
  } else {
    const auto placed = target_placement(mode.target);
    if (!placed) return;
    current = mode.target;
    b = geometry::bounds(placed->info());
    o = placed->offset();
  }
  const bool horizontal = d == hotkeys::Direction::Left || d == hotkeys::Direction::Right;
  double fixed = 0;
  switch (d) {
    // For Left with bounds x 0, y 0, height 1080 and a zero offset, the first probe is (-1, 540).
    case hotkeys::Direction::Left: fixed = double(b.x) - 1; break;
    case hotkeys::Direction::Right: fixed = double(geometry::right(b)) + 1; break;
    case hotkeys::Direction::Up: fixed = double(b.y) - 1; break;
    case hotkeys::Direction::Down: fixed = double(geometry::bottom(b)) + 1; break;
  }
  for (double f : {0.5, 0.25, 0.75, 0.05, 0.95}) {
    const Point probe = horizontal ? Point{fixed + o.x, b.y + b.h * f + o.y} : Point{b.x + b.w * f + o.x, fixed + o.y};
    if (auto found = computer_at(current, std::nullopt, probe)) {
      if (found->home)
        bring_pointer_home(out);
      else
        go_to(found->id, found->at, out);
      return;
    }
  }
}

// Cycles through this computer first, then the tour order, wrapping at the end: with [home, A, B]
// and B driven, the next is home. A target missing from the tour goes to the second entry, or
// stays home if the list holds only this computer.
void Engine::go_next(Effects& out) {
  std::vector<std::string> list{local.id};
  for (const auto* info : tour()) list.push_back(info->id);
  const std::string current = mode.remote() ? mode.target : local.id;
  std::string next;
  auto it = std::find(list.begin(), list.end(), current);
  if (it != list.end())
    next = (it + 1 == list.end()) ? list.front() : *(it + 1);
  else
    next = list.size() >= 2 ? list[1] : list[0];
  if (next == local.id)
    bring_pointer_home(out);
  else
    go_to(next, std::nullopt, out);
}

// Every key already sent to the target is released first, so the sequence arrives over a clean
// keyboard; the modifiers still held at this desk are then passed to keys.hold.
void Engine::send_ctrl_alt_del_keys(Effects& out) {
  const std::string target = mode.target;
  for (const auto& k : keys.release_all())
    out.push_back(Effect::Send{target, Message(protocol::body::Key{k.code, k.down, std::nullopt})});
  KeySet held;
  modifiers.for_each([&](KeyCode k) {
    if (shortcuts::is_modifier_key(k)) held.insert(k);
  });
  keys.hold(held);
  // Straight to the driven computer, past the key mapping.
  const std::pair<KeyCode, bool> sequence[] = {
      {KeyCode::ControlLeft, true}, {KeyCode::AltLeft, true},  {KeyCode::Delete, true},
      {KeyCode::Delete, false},     {KeyCode::AltLeft, false}, {KeyCode::ControlLeft, false},
  };
  for (const auto& [code, down] : sequence)
    out.push_back(Effect::Send{target, Message(protocol::body::Key{code, down, std::nullopt})});
}

// The keys are only sent if the computer is being driven after the attempt to go there, so a
// paused engine or a screenless target gets none.
Effects Engine::send_ctrl_alt_del(std::string_view id) {
  Effects out;
  if (!mode.on(id)) go_to(id, std::nullopt, out);
  if (mode.on(id)) send_ctrl_alt_del_keys(out);
  return out;
}

// Does nothing while the pointer is home or when the lock is already in that state; unlocking also
// recentres the pointer.
Effects Engine::set_locked(bool on) {
  Effects out;
  if (mode.local() || locked == on) return out;
  locked = on;
  if (!on) recentre(out);
  out.push_back(Effect::Changed{});
  return out;
}

}  // namespace marrowvane_core::engine
