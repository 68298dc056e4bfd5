// Peers joining and leaving, lost input, this computer's monitors changing, and messages from
// peers with the adoption of their layouts.
#include <cmath>

#include "core/engine/engine.h"

// GCC 12 warns that parts of an engaged std::variant alternative "may be used uninitialized"
// when effects are built here at -O2 and above; the warning is a known false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "core/geometry/screens.h"
#include "core/log.h"

namespace marrowvane_core::engine {

namespace {

// Log target for messages from this file.
constexpr std::string_view kTarget = "marrowvane_core::engine";

// Whether every screen recognisable in both lists (by a unique name and an unchanged size)
// moved by the same amount in its computer's own coordinates.
std::optional<std::pair<int32_t, int32_t>> screens_shift(const std::vector<device::Monitor>& old_list,
                                                         const std::vector<device::Monitor>& new_list) {
  // Counts the monitors named so whose shows flag is false; screens with shows set never take part
  // in the comparison.
  auto count_named = [](const std::vector<device::Monitor>& list, const std::string& name) {
    size_t n = 0;
    for (const auto& m : list)
      if (!m.shows && m.name == name) ++n;
    return n;
  };
  std::optional<std::pair<int32_t, int32_t>> kept;
  for (const auto& m : old_list) {
    if (m.shows || count_named(old_list, m.name) != 1 || count_named(new_list, m.name) != 1) continue;
    const device::Monitor* n = nullptr;
    for (const auto& c : new_list)
      if (!c.shows && c.name == m.name) n = &c;
    // The name occurs exactly once in the new list, so n was found. A screen whose size changed is
    // skipped, not treated as a conflict.
    if (n->rect.w != m.rect.w || n->rect.h != m.rect.h) continue;
    // Old (0, 0) moving to (-1920, 0) gives a shift of (-1920, 0); any screen disagreeing with the
    // first one found gives no shift at all.
    const std::pair<int32_t, int32_t> d{geometry::sub(n->rect.x, m.rect.x), geometry::sub(n->rect.y, m.rect.y)};
    if (!kept)
      kept = d;
    else if (*kept != d)
      return std::nullopt;
  }
  // A zero shift and having no comparable screens both give nothing, so callers adjust nothing.
  if (kept && *kept == std::pair<int32_t, int32_t>{0, 0}) return std::nullopt;
  return kept;
}

bool finite(double a, double b) { return std::isfinite(a) && std::isfinite(b); }

}  // namespace

// Clears any forgotten mark, records the peer as connected and known, places it, and sends it this
// computer's layout.
Effects Engine::on_peer_connected(const DeviceInfo& info_in) {
  Effects out;
  // A peer cannot take this computer's own id.
  if (info_in.id == local.id) return out;
  const DeviceInfo info = info_in;
  forgotten.erase(info.id);
  peers.insert_or_assign(info.id, info);
  known.insert_or_assign(info.id, info);
  placement_step(info);
  out.push_back(Effect::StoreLayout{});
  out.push_back(Effect::Send{info.id, Message(layout)});
  // A peer that reconnects while being driven is entered again at the pointer's spot in its own
  // coordinates. Held modifiers, Caps Lock, Fn, and mouse buttons pressed over there rather than
  // here are pressed again. Any other peer gets Leave, so it knows it is not driven.
  if (mode.on(info.id)) {
    if (geometry::is_screenless(info)) {
      bring_pointer_home(out);
    } else if (const auto placed = target_placement(info.id)) {
      // Driven on as if nothing happened: where the pointer is, and what is still held there.
      out.push_back(Effect::Send{info.id, enter_for(info.id, placed->to_own(mode.pos))});
      keys.sent().for_each([&](KeyCode k) {
        if (k == KeyCode::CapsLock || k == KeyCode::Fn || shortcuts::is_modifier_key(k))
          out.push_back(Effect::Send{info.id, Message(protocol::body::Key{k, true, std::nullopt})});
      });
      buttons_down.for_each([&](MouseButton b) {
        if (!buttons_here.contains(b))
          out.push_back(Effect::Send{info.id, Message(protocol::body::MouseButton{b, true})});
      });
    }
  } else {
    out.push_back(Effect::Send{info.id, Message(protocol::body::Leave{})});
  }
  out.push_back(Effect::Changed{});
  return out;
}

// The peer stays in known; only its connection is dropped.
Effects Engine::on_peer_disconnected(std::string_view id_in) {
  Effects out;
  const std::string id(id_in);
  peers.erase(id);
  if (mode.on(id)) bring_pointer_home(out);
  // If it was driving this computer, every injected key and button is released, and the local
  // pointer position is dropped with skip_delta set.
  if (controlled_by == id) {
    controlled_by.reset();
    pointer.reset();
    skip_delta = true;
    out.push_back(Effect::Inject{Injected::ReleaseAll{}});
  }
  if (pointer_at == id) pointer_at = local.id;
  out.push_back(Effect::Changed{});
  return out;
}

// Lost input clears every held key, button and hotkey swallow after the pointer comes home, then
// ends any press and settles.
Effects Engine::input_lost() {
  Effects out;
  note_past(past::InputLost{});
  bring_pointer_home(out);
  modifiers.clear();
  swallowed.clear();
  keys_here.clear();
  buttons_here.clear();
  lifted.clear();
  buttons_down.clear();
  end_press();
  settle(out);
  return out;
}

Effects Engine::update_local_monitors(std::vector<device::Monitor> monitors) {
  Effects out;
  // An identical monitor list changes nothing, and shape is left alone.
  if (monitors == local.monitors) return out;
  const auto shift = screens_shift(local.monitors, monitors);
  local.monitors = std::move(monitors);
  // shape counts arrangements and stops at the maximum instead of wrapping; MouseMove and Enter
  // carrying an older nonzero shape are ignored below.
  if (local.shape != std::numeric_limits<uint64_t>::max()) ++local.shape;
  // While the pointer is home, its position is dropped and skip_delta is set.
  if (mode.local()) {
    pointer.reset();
    skip_delta = true;
  }
  // When the screens all moved together, home_at moves with them so it stays on the same monitor.
  if (shift) home_at = Point{home_at.x + shift->first, home_at.y + shift->second};
  known.insert_or_assign(local.id, local);
  out.push_back(Effect::Broadcast{Message(local)});
  if (shift) {
    auto pos = layout.positions.find(local.id);
    if (pos != layout.positions.end()) {
      log::info(kTarget,
                "this computer's screens moved by ({}, {}) in its own coordinates; its place in the layout moves back "
                "by as much",
                shift->first, shift->second);
      auto limited = [](int32_t v, int32_t d) {
        // The layout offset moves the opposite way, clamped to plus or minus kLimit: screens
        // moving by (-1920, 0) turn an offset of (100, 0) into (2020, 0).
        return std::clamp(geometry::sub(v, d), -layout::RawOffset::kLimit, layout::RawOffset::kLimit);
      };
      pos->second = Offset{limited(pos->second.x, shift->first), limited(pos->second.y, shift->second)};
      // Touching the layout stamps it with the wall clock, so peers take the broadcast as newer in
      // adopt_layout.
      layout::touch(layout, wall_ms());
      out.push_back(Effect::Broadcast{Message(layout)});
    }
  }
  placement_step(local);
  out.push_back(Effect::StoreLayout{});
  out.push_back(Effect::Changed{});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

Effects Engine::on_message(std::string_view from_in, Message message) {
  Effects out;
  const std::string from(from_in);
  using Kind = Message::Kind;
  const Kind kind = message.kind();
  // Input kinds are dropped unless they come from the computer currently driving this one; other
  // kinds go on.
  switch (kind) {
    case Kind::MouseMove:
    case Kind::MouseRelMove:
    case Kind::MouseButton:
    case Kind::MouseWheel:
    case Kind::Key:
    case Kind::ShowApps:
    case Kind::RaiseWindow:
      // Only the computer driving this one injects input here.
      if (controlled_by != from) return out;
      break;
    default: break;
  }
  auto inject = [&](Injected i) { out.push_back(Effect::Inject{std::move(i)}); };
  switch (kind) {
    case Kind::MouseMove: {
      const auto& m = *message.get_if<Kind::MouseMove>();
      // A shape of 0 matches any arrangement; a move computed for an older one, or a non-finite
      // point, is dropped.
      if ((m.shape == 0 || m.shape == local.shape) && finite(m.x, m.y)) inject(Injected::MoveTo{m.x, m.y});
      break;
    }
    case Kind::MouseRelMove: {
      const auto& m = *message.get_if<Kind::MouseRelMove>();
      if (finite(m.dx, m.dy)) inject(Injected::MoveBy{m.dx, m.dy});
      break;
    }
    case Kind::MouseButton: {
      const auto& m = *message.get_if<Kind::MouseButton>();
      if (m.button != MouseButton::Unknown) inject(Injected::Button{m.button, m.down});
      break;
    }
    case Kind::MouseWheel: {
      const auto& m = *message.get_if<Kind::MouseWheel>();
      if (finite(m.dx, m.dy)) inject(Injected::Wheel{m.dx, m.dy});
      break;
    }
    case Kind::Key: {
      auto& m = *message.get_if<Kind::Key>();
      if (m.code != KeyCode::Unknown) inject(Injected::Key{m.code, m.down, std::move(m.text)});
      break;
    }
    case Kind::ShowApps: inject(Injected::ShowApps{}); break;
    case Kind::RaiseWindow: inject(Injected::RaiseWindow{message.get_if<Kind::RaiseWindow>()->id}); break;
    case Kind::Enter: {
      const auto& m = *message.get_if<Kind::Enter>();
      // Being entered brings the pointer home if this computer was driving another, and releases
      // input injected for a previous driver before recording the new one.
      if (mode.remote()) bring_pointer_home(out);
      if (controlled_by) inject(Injected::ReleaseAll{});
      controlled_by = from;
      note_past(past::Took{from});
      pointer_at = local.id;
      if (m.locks) inject(Injected::SetLocks{m.locks->caps, m.locks->num});
      if ((m.shape == 0 || m.shape == local.shape) && finite(m.x, m.y)) inject(Injected::MoveTo{m.x, m.y});
      out.push_back(Effect::Changed{});
      break;
    }
    case Kind::Leave:
      // Only the current driver can leave; the pointer is then on the computer that left, and the
      // clipboard goes to it if sharing is on.
      if (controlled_by != from) break;
      controlled_by.reset();
      note_past(past::LetGo{from});
      pointer_at = from;
      pointer.reset();
      skip_delta = true;
      inject(Injected::ReleaseAll{});
      if (settings.share_clipboard) out.push_back(Effect::SendClipboard{from});
      out.push_back(Effect::Changed{});
      break;
    case Kind::PointerAt:
      // Ignored while this computer drives another or is driven itself.
      if (mode.local() && !controlled_by) pointer_at = message.get_if<Kind::PointerAt>()->device;
      break;
    case Kind::TerminalInFront: {
      const bool in_front = *message.get_if<Kind::TerminalInFront>();
      // terminal_peer is set only for the computer that keys go to: the driven target, or else
      // typing_to. Any other report clears it only if it came from the recorded terminal peer.
      const std::optional<std::string> keys_target = mode.remote() ? std::optional(mode.target) : typing_to;
      if (in_front && keys_target == from)
        terminal_peer = from;
      else if (terminal_peer == from)
        terminal_peer.reset();
      break;
    }
    case Kind::Clipboard: {
      if (!settings.share_clipboard) break;
      const std::string& text = *message.get_if<Kind::Clipboard>();
      out.push_back(Effect::TakeClipboard{text, from});
      // A clipboard from another peer is also passed on to the driven target, but never echoed
      // back to its sender.
      if (mode.remote() && mode.target != from)
        out.push_back(Effect::Send{mode.target, Message::clipboard(text)});
      break;
    }
    case Kind::DeviceInfo: {
      auto& info = *message.get_if<Kind::DeviceInfo>();
      // A peer cannot rewrite another computer's record.
      if (info.id == from) return on_device_info(from, std::move(info));
      break;
    }
    case Kind::Layout: return adopt_layout(*message.get_if<Kind::Layout>(), from);
    default: break;
  }
  return out;
}

// The pointer in the driven target's own coordinates, or nothing while home or unplaced.
std::optional<Point> Engine::pointer_on_target() const {
  if (!mode.remote()) return std::nullopt;
  const auto placed = target_placement(mode.target);
  if (!placed) return std::nullopt;
  return placed->to_own(mode.pos);
}

// Turns a point in the target's own coordinates back into global ones after a layout change, so
// the pointer keeps its spot on the target's screens.
void Engine::keep_pointer_on_target(const std::optional<Point>& own) {
  if (!own || !mode.remote()) return;
  if (const auto placed = target_placement(mode.target)) mode.pos = placed->to_global(*own);
}

// Clamps the pointer to the driven computer's current screens and sends the move with that
// computer's shape, so the receiver does not ignore it as stale.
void Engine::reseat_pointer(const std::string& id, Effects& out) {
  if (!mode.on(id)) return;
  const auto placed = target_placement(id);
  if (!placed) return;
  Point own = placed->to_own(mode.pos);
  own = geometry::clamp(placed->info(), own, own);
  mode.pos = placed->to_global(own);
  protocol::body::MouseMove move;
  move.x = own.x;
  move.y = own.y;
  move.shape = placed->info().shape;
  out.push_back(Effect::Send{id, Message(move)});
}

// Records from this computer's own id are ignored.
Effects Engine::on_device_info(const std::string& from, DeviceInfo info) {
  Effects out;
  if (from == local.id) return out;
  const bool home = geometry::is_screenless(info) && mode.on(from);
  bool screens_changed = false;
  std::optional<Point> kept;
  auto peer = peers.find(from);
  // A changed shape means the peer's screens changed; if they moved together, the pointer's own
  // coordinates move by the same shift, so (100, 50) with a shift of (1920, 0) becomes (2020, 50).
  if (peer != peers.end() && peer->second.shape != info.shape) {
    screens_changed = true;
    if (const auto shift = screens_shift(peer->second.monitors, info.monitors)) {
      if (mode.on(from)) {
        if (auto own = pointer_on_target()) kept = Point{own->x + shift->first, own->y + shift->second};
      }
    }
  }
  // Only a connected computer is a peer: a late record from one whose session ended updates
  // what is known of it and nothing more.
  if (peer != peers.end()) peer->second = info;
  known.insert_or_assign(from, info);
  // The shifted point is applied before reseat_pointer, so the clamp works on the adjusted
  // position.
  if (kept) keep_pointer_on_target(kept);
  if (home)
    bring_pointer_home(out);
  else if (screens_changed)
    reseat_pointer(from, out);
  // The first full description of a computer greeted without screens places it here: the peers
  // hear of it at once, so the newer layout wins on both sides instead of each keeping its own.
  const bool placed = placement_step(info);
  out.push_back(Effect::StoreLayout{});
  if (placed) out.push_back(Effect::Broadcast{Message(layout)});
  out.push_back(Effect::Changed{});
  return out;
}

Effects Engine::adopt_layout(const Layout& received, std::optional<std::string_view> from) {
  Effects out;
  const std::optional<Point> kept = pointer_on_target();
  const uint64_t now = wall_ms();
  // A layout stamped more than layout::kDayMs past now is refused. A local stamp that far ahead
  // counts as 0 so that it cannot block newer layouts; the sum saturates instead of overflowing.
  const uint64_t limit = now > std::numeric_limits<uint64_t>::max() - layout::kDayMs ? std::numeric_limits<uint64_t>::max()
                                                                                   : now + layout::kDayMs;
  const uint64_t own = layout.updated_at > limit ? 0 : layout.updated_at;
  // Two computers placing each other in the same millisecond would otherwise each refuse the
  // other's layout and keep their own.
  const bool tie_won = from && received.updated_at == own && *from < local.id && received.positions != layout.positions;
  if ((received.updated_at > own || tie_won) && received.updated_at <= limit) {
    const bool changed = layout::merge_from_except(
        layout, received, [&](std::string_view id) { return forgotten.contains(id) && !peers.contains(id); });
    if (changed) {
      placement_step(local);
      out.push_back(Effect::StoreLayout{});
      out.push_back(Effect::Changed{});
    }
  }
  // Runs whether or not the layout was taken, so the pointer keeps its spot on the driven target's
  // screens.
  keep_pointer_on_target(kept);
  return out;
}

}  // namespace marrowvane_core::engine
