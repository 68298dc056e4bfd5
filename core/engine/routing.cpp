// Routing local input: every mouse movement, button, wheel turn and key of this computer gets
// a verdict and the effects that carry it where it belongs.
#include <cmath>

#include "core/engine/engine.h"
#include "core/geometry/screens.h"

namespace marrowvane_core::engine {

namespace {

// CapsLock, the Shift, Control, Alt and Meta keys and Fn: they update the held modifiers.
bool is_modifier_key(KeyCode k) { return k == KeyCode::CapsLock || k == KeyCode::Fn || shortcuts::is_modifier_key(k); }

bool is_lift_key(KeyCode k) {
  return k == KeyCode::AltLeft || k == KeyCode::AltRight || k == KeyCode::MetaLeft || k == KeyCode::MetaRight;
}

LockState toggled(LockState s) {
  switch (s) {
    case LockState::Off: return LockState::On;
    case LockState::On: return LockState::Off;
    default: return s;
  }
}

bool is_finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

bool Engine::is_escape_chord(bool curtain_form) const {
  const auto held = held_modifiers();
  if (curtain_form)
    return held.has(keys::Modifier::Alt) && (held.has(keys::Modifier::Control) || held.has(keys::Modifier::Meta));
  return held.has(keys::Modifier::Control) && held.has(keys::Modifier::Alt);
}

// The clock is advanced once, so every step below reads the same time. A curtain takes precedence
// over everything else, hotkeys included. Button presses that pass are remembered in buttons_here
// and key presses that pass in keys_here, so that their releases can pass as well.
Verdict Engine::on_local_input_at(const LocalInput& input, uint64_t now_in, Effects& out) {
  const uint64_t now = advance_clock(now_in);
  Verdict verdict = Verdict::Pass;
  const auto* key = std::get_if<LocalInput::Key>(&input.value);

  // While curtained, no hotkey, crossing or forwarding runs; curtained_input alone decides.
  if (curtained) {
    verdict = curtained_input(input, out);
  } else if (const auto* b = std::get_if<LocalInput::Button>(&input.value)) {
    if (b->down) {
      verdict = route(input, now, out);
      if (verdict == Verdict::Pass) buttons_here.insert(b->button);
    } else if (mode.remote() && buttons_here.contains(b->button)) {
      // Pressed while the pointer was here: the release belongs here too.
      buttons_here.erase(b->button);
      // The button also leaves buttons_down; otherwise crossing from a peer, which needs that set
      // empty, would stay blocked.
      buttons_down.erase(b->button);
      verdict = Verdict::Pass;
    } else {
      // A release whose press was not passed here is routed like any other event, then dropped
      // from buttons_here in case it was there.
      verdict = route(input, now, out);
      buttons_here.erase(b->button);
    }
  } else if (key) {
    // route runs even for releases of keys held here, because it keeps the modifier and swallowed
    // sets up to date; the verdict is then overridden to Pass.
    verdict = route(input, now, out);
    if (key->down) {
      if (verdict == Verdict::Pass) keys_here.insert(key->code);
    } else if (keys_here.erase(key->code)) {
      verdict = Verdict::Pass;
    }
  } else {
    verdict = route(input, now, out);
  }

  // Example: AltLeft pressed while local passes into keys_here, then Alt+K is swallowed as a
  // hotkey, so AltLeft joins lifted and the verdict becomes Lift. A second swallowed press while
  // Alt is still held finds it already lifted and stays Swallow.
  if (key && key->down && verdict == Verdict::Swallow) {
    // Alt and Meta held here would otherwise stay down on this computer while the keys go
    // elsewhere; they are set aside once.
    KeySet fresh;
    keys_here.for_each([&](KeyCode k) {
      if (is_lift_key(k) && k != key->code && !lifted.contains(k)) fresh.insert(k);
    });
    if (!fresh.empty()) {
      lifted = lifted | fresh;
      verdict = Verdict::Lift;
    }
  }
  // Any release clears the key from lifted, so a later hold of it can be set aside again.
  if (key && !key->down) lifted.erase(key->code);
  return verdict;
}

// Every press is swallowed, and so are moves and wheel turns. A release passes only for a button
// or key recorded as held here, so presses made before the curtain are not left stuck down.
// Modifiers are still tracked so the escape chord can be recognised.
Verdict Engine::curtained_input(const LocalInput& input, Effects& out) {
  if (const auto* b = std::get_if<LocalInput::Button>(&input.value)) {
    if (b->down) return Verdict::Swallow;
    return buttons_here.erase(b->button) ? Verdict::Pass : Verdict::Swallow;
  }
  const auto* key = std::get_if<LocalInput::Key>(&input.value);
  if (!key) return Verdict::Swallow;
  if (is_modifier_key(key->code)) {
    if (key->down)
      modifiers.insert(key->code);
    else
      modifiers.erase(key->code);
  }
  if (key->down) {
    // Escape is marked swallowed because the curtain is already down by the time its release
    // arrives, and route then swallows that release too.
    if (key->code == KeyCode::Escape && is_escape_chord(true)) {
      curtained = false;
      swallowed.insert(KeyCode::Escape);
      out.push_back(Effect::EscapeChord{});
      out.push_back(Effect::Changed{});
    }
    return Verdict::Swallow;
  }
  // The curtain swallowed the press, so any swallowed mark for this key is cleared at release.
  swallowed.erase(key->code);
  return keys_here.erase(key->code) ? Verdict::Pass : Verdict::Swallow;
}

// Modifier bookkeeping and hotkeys come first, then the enabled check, the lock-key states, and
// finally dispatch by mode.
Verdict Engine::route(const LocalInput& input, uint64_t now, Effects& out) {
  const auto* key = std::get_if<LocalInput::Key>(&input.value);
  if (key) {
    // Modifier keys never trigger a hotkey themselves; they only change the held set and then fall
    // through.
    if (is_modifier_key(key->code)) {
      if (key->down)
        modifiers.insert(key->code);
      else
        modifiers.erase(key->code);
    } else if (key->down) {
      // A further press of a key whose earlier press was swallowed and not yet released is
      // swallowed as well.
      if (swallowed.contains(key->code)) return Verdict::Swallow;
      // While recording, the next non-modifier press together with the held modifiers becomes the
      // recorded chord and is consumed.
      if (recording) {
        recording = false;
        recorded = hotkeys::chord_of(held_modifiers(), key->code);
        swallowed.insert(key->code);
        out.push_back(Effect::Changed{});
        return Verdict::Swallow;
      }
      // The first user hotkey with an equal chord wins. built_in is consulted only when none
      // matches, and it is given the user list.
      const hotkeys::Chord chord = hotkeys::chord_of(held_modifiers(), key->code);
      const hotkeys::Action* action = nullptr;
      for (const auto& h : settings.hotkeys) {
        if (h.chord == chord) {
          action = &h.action;
          break;
        }
      }
      const std::optional<hotkeys::Action> built = action ? std::nullopt : hotkeys::built_in(chord, settings.hotkeys);
      if (built) action = &*built;
      using Kind = hotkeys::Action::Kind;
      // While disabled, only Pause, Driver and NextDriver actions still work.
      if (action && !settings.enabled && action->kind != Kind::Pause && action->kind != Kind::Driver &&
          action->kind != Kind::NextDriver)
        action = nullptr;
      // SendCtrlAltDel does nothing while the pointer is here, and the chord is routed as ordinary
      // keys.
      if (action && action->kind == Kind::SendCtrlAltDel && mode.local()) action = nullptr;
      if (action) {
        // chosen is a copy, so it stays valid whatever run_action changes.
        const hotkeys::Action chosen = *action;
        swallowed.insert(key->code);
        note_past(past::Hotkey{chosen, chord});
        run_action(chosen, out);
        return Verdict::Swallow;
      }
    } else if (swallowed.erase(key->code)) {
      return Verdict::Swallow;
    }
  }

  // Tells the others that the pointer is on this computer when it is here, not driven, and not yet
  // announced.
  if (pointer_at != local.id && mode.local() && !controlled_by) announce_pointer(local.id, out);

  // While disabled, everything passes; only the last position is kept, so that pointer is current
  // when the engine is enabled again.
  if (!settings.enabled) {
    if (const auto* m = std::get_if<LocalInput::Move>(&input.value)) pointer = Point{m->x, m->y};
    return Verdict::Pass;
  }

  // A key already held here does not flip the lock again. Example: with caps_lock On, a CapsLock
  // press not in keys_here sets it to Off.
  if (key && key->down && !keys_here.contains(key->code)) {
    if (key->code == KeyCode::CapsLock) caps_lock = toggled(caps_lock);
    if (key->code == KeyCode::NumLock) num_lock = toggled(num_lock);
  }

  // Keys go to a watched picture only while the pointer is local; moves and buttons in that state
  // still go to route_home.
  if (mode.remote()) return route_remote(input, now, out);
  if (key && typing_to) return route_picture(*key, out);
  return route_home(input, now, out);
}

Verdict Engine::route_remote(const LocalInput& input, uint64_t now, Effects& out) {
  if (const auto* m = std::get_if<LocalInput::Move>(&input.value)) {
    // The hot path: no copy of the target's id, the placement rebuilt in place. Each step that
    // changes the mode ends the move.
    const std::string& target = mode.target;
    auto peer = peers.find(target);
    const double speed = settings.pointer_speed;
    // Relative movement is used when the pointer is locked, the setting is on, and the target is a
    // known peer whose platform is not set. Scaled deltas are sent, and zero or non-finite ones
    // are dropped.
    if (locked && settings.relative_mouse && peer != peers.end() && !peer->second.platform) {
      const double dx = m->dx * speed, dy = m->dy * speed;
      if ((dx == 0 && dy == 0) || !is_finite(dx, dy)) return Verdict::Swallow;
      relative = true;
      protocol::body::MouseRelMove rel;
      rel.dx = dx;
      rel.dy = dy;
      out.push_back(Effect::Send{target, Message(rel)});
      return Verdict::Swallow;
    }
    const Placed* placed = place_target(target);
    // If the target cannot be placed in the layout, the pointer is brought home.
    if (!placed) {
      bring_pointer_home(out);
      return Verdict::Swallow;
    }
    // Example: mode.pos (100,50), dx 3, dy 0 and speed 2 give p (106,50) in global coordinates.
    const Point p{mode.pos.x + m->dx * speed, mode.pos.y + m->dy * speed};
    if (!is_finite(p.x, p.y)) return Verdict::Swallow;
    bool on_screen = false;
    for (const auto& s : placed->screens()) on_screen = on_screen || geometry::contains(s.global, p);
    protocol::body::MouseMove move;
    move.shape = peer == peers.end() ? 0 : peer->second.shape;
    if (on_screen) {
      const auto* s = placed->screen_at(p);
      const Point own = placed->to_own(p);
      // When p lies between the target's screens, the target's whole bounds stand in for the
      // screen.
      coming_away(s ? s->global : placed->bounds(), p, now);
      mode.pos = p;
      move.x = own.x;
      move.y = own.y;
      out.push_back(Effect::Send{target, Message(move)});
      return Verdict::Swallow;
    }
    // Off-screen, a crossing is tried only with no button held and no lock. Otherwise the move is
    // clamped in the target's own coordinates, starting from the last position, and then mapped
    // back to global coordinates.
    if (buttons_down.empty() && !locked && crossing_on_peer(*placed, p, now, out)) return Verdict::Swallow;
    const Point kept = geometry::clamp(placed->info(), placed->to_own(mode.pos), placed->to_own(p));
    mode.pos = placed->to_global(kept);
    move.x = kept.x;
    move.y = kept.y;
    out.push_back(Effect::Send{target, Message(move)});
    return Verdict::Swallow;
  }

  // Copied, so the sends below keep the target the event arrived for even if a call changes the
  // mode.
  const std::string target = mode.target;
  if (const auto* b = std::get_if<LocalInput::Button>(&input.value)) {
    if (b->down) {
      // The key events that keys.pointer_pressed yields for this target's mapping are sent before
      // the button press.
      for (const auto& k : keys.pointer_pressed(mapping_for(target)))
        out.push_back(Effect::Send{target, Message(protocol::body::Key{k.code, k.down, std::nullopt})});
      buttons_down.insert(b->button);
    } else {
      buttons_down.erase(b->button);
    }
    out.push_back(Effect::Send{target, Message(protocol::body::MouseButton{b->button, b->down})});
    return Verdict::Swallow;
  }

  if (const auto* w = std::get_if<LocalInput::Wheel>(&input.value)) {
    const auto [dx, dy] = wheel_for(target, w->dx, w->dy);
    out.push_back(Effect::Send{target, Message(protocol::body::MouseWheel{dx, dy})});
    return Verdict::Swallow;
  }

  const auto& key = std::get<LocalInput::Key>(input.value);
  // The ScrollLock press toggles the lock, and unlocking recentres the pointer. The press is
  // marked swallowed, so route swallows its release.
  if (key.code == KeyCode::ScrollLock && key.down) {
    locked = !locked;
    if (!locked) recentre(out);
    out.push_back(Effect::Changed{});
    swallowed.insert(KeyCode::ScrollLock);
    return Verdict::Swallow;
  }
  if (key.code == KeyCode::Escape && key.down && is_escape_chord(false)) {
    note_past(past::EscapeHome{});
    bring_pointer_home(out);
    return Verdict::Swallow;
  }
  // Any other ScrollLock event, such as its release, is kept from the peer.
  if (key.code == KeyCode::ScrollLock) return Verdict::Swallow;
  return send_key(target, key.code, key.down, key.text, out);
}

// watched is a copy because typing_to is reset when escaping.
Verdict Engine::route_picture(const LocalInput::Key& key, Effects& out) {
  const std::string watched = *typing_to;
  // Keys held for the peer are released there. escaped_from remembers the peer, so type_on_picture
  // will not resume typing to it.
  if (key.code == KeyCode::Escape && key.down && is_escape_chord(false)) {
    typing_to.reset();
    for (const auto& k : keys.release_all())
      out.push_back(Effect::Send{watched, Message(protocol::body::Key{k.code, k.down, std::nullopt})});
    note_past(past::EscapePicture{watched});
    escaped_from = watched;
    swallowed.insert(KeyCode::Escape);
    return Verdict::Swallow;
  }
  // ScrollLock, and Escape when keep_escape is set, go to this computer instead of the peer.
  if (key.code == KeyCode::ScrollLock || (key.code == KeyCode::Escape && keep_escape)) return Verdict::Pass;
  return send_key(watched, key.code, key.down, key.text, out);
}

Verdict Engine::route_home(const LocalInput& input, uint64_t now, Effects& out) {
  if (const auto* b = std::get_if<LocalInput::Button>(&input.value)) {
    if (b->down) {
      if (!controlled_by) buttons_down.insert(b->button);
    } else {
      buttons_down.erase(b->button);
    }
    return Verdict::Pass;
  }
  const auto* m = std::get_if<LocalInput::Move>(&input.value);
  if (!m) return Verdict::Pass;
  // A position that is not a number cannot be placed; the system keeps the pointer.
  if (!is_finite(m->x, m->y) || !is_finite(m->dx, m->dy)) return Verdict::Pass;

  const Point at{m->x, m->y};
  Point delta{m->dx, m->dy};
  // Example: warped_to (500,300) and an event at (503,301) with dx 2, dy 0 give reach 6; 36 >= 10,
  // so the state settles and delta becomes (3,1). Far events are passed without moving anything;
  // after 250 ms of them the position is accepted as is.
  if (warp_state != WarpState::Settled) {
    // Movement events queued before the warp still arrive; the first one near the warp's
    // target is the first after it.
    const double reach = std::hypot(m->dx, m->dy) + 4;
    if (reach * reach >= geometry::distance2(at, warped_to)) {
      warp_state = WarpState::Settled;
      delta = Point{at.x - warped_to.x, at.y - warped_to.y};
    } else {
      const uint64_t start = warp_state == WarpState::Stale ? stale_since : now;
      if (sat_sub(now, start) < 250) {
        stale_since = start;
        warp_state = WarpState::Stale;
      } else {
        pointer = at;
        warp_state = WarpState::Settled;
      }
      return Verdict::Pass;
    }
  }
  // A nudge shown for 120 seconds or more is cleared.
  if (nudge_shown_at && sat_sub(now, *nudge_shown_at) >= 120'000)
    for (auto& e : clear_nudge()) out.push_back(std::move(e));
  if (skip_delta) {
    delta = Point{};
    skip_delta = false;
  }
  // w is where the movement would have taken the pointer, which can lie past an edge where the
  // system stopped it at at.
  const Point from = pointer.value_or(at);
  pointer = at;
  const Point w{from.x + delta.x, from.y + delta.y};

  // No crossing happens while the pointer is over a picture, while this computer is driven, or
  // while a button is held.
  if (on_picture || controlled_by || !buttons_down.empty()) {
    end_press();
    settle(out);
    return Verdict::Pass;
  }
  if (geometry::contains(local, w)) {
    const device::Monitor* holding = nullptr;
    for (const auto& s : geometry::layout_screens(local)) {
      if (geometry::contains(s.rect, w)) {
        holding = &s;
        break;
      }
    }
    coming_away(holding ? holding->rect : geometry::bounds(local), w, now);
    settle(out);
    return Verdict::Pass;
  }
  // w lies outside this computer's screens, so a crossing is tried.
  return crossing_at_home(from, w, at, now, out);
}

// ---------------------------------------------------------------------------------------------
// Keys for a driven computer

shortcuts::KeyMapping Engine::mapping_for(std::string_view id) const {
  // An unknown peer gets the default mapping.
  shortcuts::KeyMapping m;
  auto peer = peers.find(id);
  if (peer == peers.end()) return m;
  const auto mine = local.os, theirs = peer->second.os;
  // Meta and Control are swapped only when both systems are known and exactly one of them is
  // macOS. Example: MacOs here and Windows there gives true; Windows and Linux gives false.
  m.swap = settings.swap_meta_control && mine != device::Os::Unknown && theirs != device::Os::Unknown &&
           ((mine == device::Os::MacOs) != (theirs == device::Os::MacOs));
  if (settings.remap_shortcuts) m.from_os = mine;
  m.to_os = theirs;
  m.terminal = terminal_peer && *terminal_peer == id;
  return m;
}

// keys.key turns the event into key events for the peer. The typed text rides only on the press of
// the same key, and CapsLock and NumLock also pass here.
Verdict Engine::send_key(const std::string& id, KeyCode code, bool down, const std::optional<std::string>& text,
                         Effects& out) {
  const auto outcome = keys.key(code, down, mapping_for(id));
  for (const auto& k : outcome.keys) {
    std::optional<std::string> with;
    if (down && text && k.code == code && k.down) with = text;
    out.push_back(Effect::Send{id, Message(protocol::body::Key{k.code, k.down, std::move(with)})});
  }
  if (outcome.show_apps) out.push_back(Effect::Send{id, Message(protocol::body::ShowApps{})});
  return code == KeyCode::CapsLock || code == KeyCode::NumLock ? Verdict::Pass : Verdict::Swallow;
}

}  // namespace marrowvane_core::engine
