// This computer's facts, the settings, nearby computers, the nudge and the layout editor's
// changes.
#include "core/engine/engine.h"

namespace marrowvane_core::engine {

// This computer's entry in known is refreshed before it is broadcast. store adds a layout save,
// and changed adds a view rebuild.
Effects Engine::broadcast_local(bool store, bool changed) {
  known.insert_or_assign(local.id, local);
  Effects out;
  out.push_back(Effect::Broadcast{Message(local)});
  if (store) out.push_back(Effect::StoreLayout{});
  if (changed) out.push_back(Effect::Changed{});
  return out;
}

Effects Engine::set_local_name(std::string name) {
  if (name == local.name) return {};
  local.name = std::move(name);
  return broadcast_local(true, true);
}

// A change of wake data is broadcast but neither stored nor shown.
Effects Engine::set_local_wake(std::vector<wake::Wake> wake) {
  if (wake == local.wake) return {};
  local.wake = std::move(wake);
  return broadcast_local(false, false);
}

Effects Engine::set_local_battery(bool present, uint8_t level, bool charging) {
  // Without a battery the level is ignored. Example: present false with level 80 gives no value.
  const std::optional<uint8_t> battery = present ? std::optional<uint8_t>(level) : std::nullopt;
  if (battery == local.battery && charging == local.charging) return {};
  local.battery = battery;
  local.charging = charging;
  return broadcast_local(false, true);
}

namespace {

// Assigns only when the value differs and reports whether it did, so an unchanged value yields no
// effects.
template <class T>
bool take(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

Effects Engine::set_local_privacy(bool on) { return take(local.privacy, on) ? broadcast_local(false, true) : Effects{}; }
Effects Engine::set_local_internet(bool on) {
  return take(local.shares_internet, on) ? broadcast_local(false, true) : Effects{};
}
Effects Engine::set_local_extending(bool on) {
  return take(local.extending, on) ? broadcast_local(false, true) : Effects{};
}
Effects Engine::set_local_languages(std::vector<std::string> languages) {
  return take(local.keyboard_languages, std::move(languages)) ? broadcast_local(false, true) : Effects{};
}
Effects Engine::set_local_mirroring(bool on) {
  return take(local.mirroring, on) ? broadcast_local(false, true) : Effects{};
}
Effects Engine::set_local_clipboard_off(bool on) {
  return take(local.clipboard_off, on) ? broadcast_local(false, true) : Effects{};
}
Effects Engine::set_local_mirrors_relayed(bool on) {
  return take(local.mirrors_relayed, on) ? broadcast_local(false, true) : Effects{};
}

Effects Engine::set_settings(EngineSettings s) {
  Effects out;
  // Disabling while driving brings the pointer home before the settings are replaced. Changed is
  // sent even when the settings are equal.
  if (!s.enabled && mode.remote()) bring_pointer_home(out);
  settings = std::move(s);
  out.push_back(Effect::Changed{});
  return out;
}

Effects Engine::set_nearby(std::vector<NearbyComputer> list) {
  if (list == nearby) return {};
  nearby = std::move(list);
  // A nudge for a particular computer goes when that computer leaves the list; a nudge with no id
  // goes only when the list empties.
  if (nudge) {
    bool gone;
    if (nudge->id) {
      gone = std::none_of(nearby.begin(), nearby.end(), [&](const NearbyComputer& n) { return n.id == *nudge->id; });
    } else {
      gone = nearby.empty();
    }
    if (gone) return clear_nudge();
  }
  return {};
}

Effects Engine::clear_nudge() {
  // The push state and timer are reset on every call, but Changed is sent only if a nudge was
  // showing.
  nudge_push = NudgePush{};
  nudge_shown_at.reset();
  if (!nudge) return {};
  nudge.reset();
  return {Effect::Changed{}};
}

Effects Engine::confirm_nudge(std::string_view id) {
  // Only the current nudge's own id confirms it. Its side is kept in place_beside before the nudge
  // is cleared and pairing is asked.
  if (!nudge || !nudge->id || *nudge->id != id) return {};
  place_beside = std::make_pair(std::string(id), static_cast<Side>(nudge->side));
  Effects out = clear_nudge();
  out.push_back(Effect::AskToPair{std::string(id)});
  return out;
}

Effects Engine::layout_edited() {
  Effects out;
  out.push_back(Effect::Broadcast{Message(layout)});
  out.push_back(Effect::StoreLayout{});
  out.push_back(Effect::Changed{});
  return out;
}

Effects Engine::move_device(const std::string& id, int32_t x, int32_t y) {
  // The pointer's spot on the target is captured before the layout changes and restored after, so
  // the pointer stays over the same place.
  const auto kept = pointer_on_target();
  layout.positions[id] = Offset{x, y};
  layout::touch(layout, wall_ms());
  keep_pointer_on_target(kept);
  return layout_edited();
}

Effects Engine::replace_layout(std::map<std::string, Offset> positions) {
  const auto kept = pointer_on_target();
  layout.positions = std::move(positions);
  layout::touch(layout, wall_ms());
  keep_pointer_on_target(kept);
  return layout_edited();
}

Effects Engine::forget_device(const std::string& id) {
  // Connected peers and this computer cannot be forgotten. The layout is broadcast even when the
  // id had no position.
  if (peers.contains(id) || id == local.id) return {};
  known.erase(id);
  if (layout.positions.erase(id)) layout::touch(layout, wall_ms());
  forgotten.insert(id);
  return layout_edited();
}

Effects Engine::rename_device(const std::string& old_id, const std::string& new_id) {
  // The rename is refused for an unchanged id, this computer, a new id that already has a
  // position, or an old id that is connected. It is stored and shown but not broadcast, and with
  // nothing to move it yields no effects.
  if (old_id == new_id || old_id == local.id || layout.positions.contains(new_id) || peers.contains(old_id)) return {};
  auto move_known = [&] {
    auto node = known.extract(old_id);
    if (node.empty()) return false;
    node.mapped().id = new_id;
    known.insert_or_assign(new_id, std::move(node.mapped()));
    return true;
  };
  auto pos = layout.positions.find(old_id);
  if (pos != layout.positions.end()) {
    const Offset offset = pos->second;
    layout.positions.erase(pos);
    layout.positions[new_id] = offset;
    move_known();
    return {Effect::StoreLayout{}, Effect::Changed{}};
  }
  if (move_known()) return {Effect::StoreLayout{}, Effect::Changed{}};
  return {};
}

void Engine::type_on_picture(std::optional<std::string> peer, bool keep) {
  keep_escape = keep;
  // A request for the peer just escaped from is ignored; a request for any other peer forgets that
  // escape.
  if (escaped_from) {
    if (peer == escaped_from)
      peer.reset();
    else
      escaped_from.reset();
  }
  // Asking again for the current peer changes nothing, while switching releases every key held for
  // the old one.
  if (typing_to) {
    if (peer == typing_to) return;
    typing_to.reset();
    keys.release_all();
  }
  // Typing starts only while the pointer is here. The Shift, Control, Alt and Meta keys already
  // held, but not CapsLock or Fn, are marked as held for the peer.
  if (peer && mode.local()) {
    KeySet held;
    modifiers.for_each([&](KeyCode k) {
      if (shortcuts::is_modifier_key(k)) held.insert(k);
    });
    keys.hold(held);
    typing_to = std::move(peer);
  }
}

}  // namespace marrowvane_core::engine
