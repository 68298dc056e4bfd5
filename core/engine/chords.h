// Hotkey chords: recognising one from the keys held, the two built-in chords, writing a chord
// for people and the warning that a chord is already used by the system or by most apps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/device.h"
#include "core/hotkeys.h"
#include "core/keys.h"

namespace marrowvane_core::hotkeys {

// A set of modifier kinds, one bit per kind.
struct ModifierSet {
  uint8_t bits = 0;
  bool has(keys::Modifier m) const { return bits & (1u << static_cast<unsigned>(m)); }
  void add(keys::Modifier m) { bits |= uint8_t(1u << static_cast<unsigned>(m)); }
  bool operator==(const ModifierSet&) const = default;
};

// The chord of a key going down with these kinds held; left and right keys count alike.
Chord chord_of(ModifierSet held, keys::KeyCode key);
// The action of the built-in chords (Ctrl+Alt+End, Ctrl+Alt+F12) unless a configured hotkey
// has exactly that chord.
std::optional<Action> built_in(const Chord& chord, std::span<const Hotkey> configured);
// "⌃⌥Esc" on a Mac, "Ctrl+Alt+Esc" elsewhere.
std::string label(const Chord& chord, device::Os os);
// "A", "5", "Num Add", "Esc", "←", "F5", ...
std::string key_label(keys::KeyCode key);
// Why the chord is a poor hotkey on that system, or none when it is free.
std::optional<std::string> taken(const Chord& chord, device::Os os);

}  // namespace marrowvane_core::hotkeys
