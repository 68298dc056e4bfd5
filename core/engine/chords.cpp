/*
 * Maps a key press plus the held modifier kinds to a Chord. Offers the two built-in Ctrl+Alt
 * actions unless the user has bound that exact chord. Writes a chord as text in the target
 * system's style. taken() builds on label and runs its checks in a fixed order, and the first
 * match wins: Marrowvane's own Ctrl+Alt+Esc, then per-system reserved chords, then chords that
 * type characters, then the usual app shortcuts.
 */
#include "core/engine/chords.h"

#include <fmt/core.h>

namespace marrowvane_core::hotkeys {

using keys::KeyCode;
using keys::Modifier;
using device::Os;

Chord chord_of(ModifierSet held, KeyCode key) {
  // The Chord fields are filled in the order shift, control, alt, meta, key.
  return Chord{held.has(Modifier::Shift), held.has(Modifier::Control), held.has(Modifier::Alt),
               held.has(Modifier::Meta), key};
}

std::optional<Action> built_in(const Chord& c, std::span<const Hotkey> configured) {
  // Only exactly Control with Alt qualifies; any Shift or Meta rules out both built-in chords.
  if (!(c.control && c.alt && !c.shift && !c.meta)) return std::nullopt;
  // A configured hotkey with the identical chord wins. Giving none here leaves the chord to that
  // hotkey.
  for (const auto& h : configured)
    if (h.chord == c) return std::nullopt;
  if (c.key == KeyCode::End) return Action::simple(Action::Kind::SendCtrlAltDel);
  if (c.key == KeyCode::F12) return Action::simple(Action::Kind::NextDriver);
  return std::nullopt;
}

// Special keys get fixed names or symbols. Other names lose their prefix: "KeyA" gives "A",
// "Digit5" gives "5", "NumpadAdd" gives "Num Add". Any other name is kept as it is.
std::string key_label(KeyCode key) {
  switch (key) {
    case KeyCode::Space: return "Space";
    case KeyCode::Enter: return "Enter";
    case KeyCode::Tab: return "Tab";
    case KeyCode::Backspace: return "⌫";
    case KeyCode::Escape: return "Esc";
    case KeyCode::ArrowUp: return "↑";
    case KeyCode::ArrowDown: return "↓";
    case KeyCode::ArrowLeft: return "←";
    case KeyCode::ArrowRight: return "→";
    default: break;
  }
  const std::string_view n = keys::name(key);
  if (n.starts_with("Key")) return std::string(n.substr(3));
  if (n.starts_with("Digit")) return std::string(n.substr(5));
  if (n.starts_with("Numpad")) return fmt::format("Num {}", n.substr(6));
  return std::string(n);
}

std::string label(const Chord& c, Os os) {
  // The Mac style joins symbols with no separator; other systems put '+' between parts. The
  // modifiers always come in the order Control, Alt, Shift, Meta, then the key. For example,
  // Control, Alt and Esc give "⌃⌥Esc" or "Ctrl+Alt+Esc".
  const bool mac = os == Os::MacOs;
  std::string out;
  auto part = [&](std::string_view text) {
    if (!mac && !out.empty()) out += '+';
    out += text;
  };
  if (c.control) part(mac ? "⌃" : "Ctrl");
  if (c.alt) part(mac ? "⌥" : "Alt");
  if (c.shift) part(mac ? "⇧" : "Shift");
  if (c.meta) part(mac ? "⌘" : "Win");
  part(key_label(c.key));
  return out;
}

namespace {

bool is_arrow(KeyCode k) {
  return k == KeyCode::ArrowUp || k == KeyCode::ArrowDown || k == KeyCode::ArrowLeft || k == KeyCode::ArrowRight;
}

// Relies on KeyCode order: every code at or before IntlYen counts as a key that can type a
// character.
bool is_character_key(KeyCode k) { return static_cast<unsigned>(k) <= static_cast<unsigned>(KeyCode::IntlYen); }

// Exactly these modifiers, no others.
bool only(const Chord& c, bool shift, bool control, bool alt, bool meta) {
  return c.shift == shift && c.control == control && c.alt == alt && c.meta == meta;
}

// Checks run in order within each system, and the first matching reason is given. Unknown never
// gives a reason.
const char* system_reason(const Chord& c, Os os) {
  const KeyCode k = c.key;
  switch (os) {
    case Os::MacOs:
      if (k == KeyCode::Tab && (only(c, false, false, false, true) || only(c, true, false, false, true)))
        return "macOS switches apps with it";
      if (k == KeyCode::Escape && only(c, false, false, true, true)) return "macOS opens Force Quit with it";
      if (k == KeyCode::KeyQ && only(c, false, true, false, true)) return "macOS locks the screen with it";
      if (k == KeyCode::Space && (only(c, false, false, false, true) || only(c, false, true, false, false)))
        return "macOS opens Spotlight or changes the input source with it";
      if ((k == KeyCode::Digit3 || k == KeyCode::Digit4 || k == KeyCode::Digit5) && only(c, true, false, false, true))
        return "macOS takes screenshots with it";
      if (is_arrow(k) && only(c, false, true, false, false))
        return "macOS moves between Spaces and opens Mission Control with it";
      return nullptr;
    case Os::Windows:
      if (k == KeyCode::Delete && only(c, false, true, true, false))
        return "Windows keeps it to itself, so nothing else ever hears it; Ctrl+Alt+End sends it to a PC the pointer is "
               "on";
      if (k == KeyCode::KeyL && only(c, false, false, false, true))
        return "Windows locks the screen with it, and nothing else ever hears it";
      if (k == KeyCode::Escape && only(c, true, true, false, false)) return "Windows opens Task Manager with it";
      if ((k == KeyCode::Tab && (only(c, false, false, true, false) || only(c, true, false, true, false) ||
                                 only(c, false, false, false, true))) ||
          (k == KeyCode::F4 && only(c, false, false, true, false)))
        return "Windows switches and closes windows with it";
      if ((k == KeyCode::Escape && only(c, false, true, false, false)) ||
          ((k == KeyCode::KeyD || k == KeyCode::KeyE || k == KeyCode::KeyI || k == KeyCode::KeyR ||
            k == KeyCode::KeyS || k == KeyCode::KeyV || k == KeyCode::KeyX) &&
           only(c, false, false, false, true)))
        return "Windows opens the Start menu, the desktop and its own tools with the Windows key";
      if (is_arrow(k) && only(c, false, false, false, true))
        return "Windows snaps windows to the sides of the screen with it";
      if ((k == KeyCode::PrintScreen && (only(c, false, false, false, false) || only(c, false, false, false, true))) ||
          (k == KeyCode::KeyS && only(c, true, false, false, true)))
        return "Windows takes screenshots with it";
      return nullptr;
    case Os::Linux: {
      // Relies on F1 through F12 being consecutive KeyCode values.
      const unsigned f = static_cast<unsigned>(k);
      if (f >= static_cast<unsigned>(KeyCode::F1) && f <= static_cast<unsigned>(KeyCode::F12) &&
          only(c, false, true, true, false))
        return "Linux switches to a text console with it, and away from the desktop";
      if (k == KeyCode::KeyL && (only(c, false, true, true, false) || only(c, false, false, false, true)))
        return "the desktop locks the screen with it";
      if ((k == KeyCode::Backspace || k == KeyCode::Delete) && only(c, false, true, true, false))
        return "the desktop logs out, or restarts the display, with it";
      if ((k == KeyCode::Tab && (only(c, false, false, true, false) || only(c, true, false, true, false) ||
                                 only(c, false, false, false, true))) ||
          ((k == KeyCode::F2 || k == KeyCode::F4) && only(c, false, false, true, false)))
        return "the desktop switches, opens and closes windows with it";
      return nullptr;
    }
    case Os::Unknown: return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> taken(const Chord& c, Os os) {
  const std::string l = label(c, os);
  // Checked before any system reason, and only on Control, Alt and Escape, so Shift or Meta added
  // to them still matches.
  if (c.control && c.alt && c.key == KeyCode::Escape)
    return fmt::format(
        "{} is Marrowvane's own way home: while the pointer is on another computer it always brings it back, and does "
        "nothing else.",
        l);
  if (const char* reason = system_reason(c, os))
    return fmt::format("{}: {}. As a hotkey it may never be heard, or it stops doing that here.", l, reason);
  // Keys outside the character range cannot be character chords. The app-shortcut check below
  // never runs for them either.
  if (!is_character_key(c.key)) return std::nullopt;
  // The character chord: Option on a Mac, AltGr (Control with Alt) on Windows, Alt on Linux.
  const char* alt_name = nullptr;
  bool character = false;
  switch (os) {
    case Os::MacOs:
      alt_name = "Option";
      character = !c.control && c.alt && !c.meta;
      break;
    case Os::Windows:
      alt_name = "AltGr";
      character = c.control && c.alt && !c.meta;
      break;
    case Os::Linux:
      alt_name = "AltGr";
      character = !c.control && c.alt && !c.meta;
      break;
    // With an unknown system, no chord counts as a character chord, and the app check below uses
    // the non-Mac rule.
    case Os::Unknown: break;
  }
  if (character)
    return fmt::format(
        "{}: on many keyboards {} with this key types a character (€, @, a brace or an accent). While it is a hotkey, "
        "that character cannot be typed here.",
        l, alt_name);
  // Shift may be added. On a Mac, Command alone with Shift still counts; elsewhere it is Control.
  // For example, Ctrl+Shift+S on Windows gets the app warning.
  const bool app = os == Os::MacOs ? (c.meta && !c.control && !c.alt) : (c.control && !c.alt && !c.meta);
  if (app)
    return fmt::format(
        "{} is a shortcut most apps have (copy, paste, save, quit and the like). While it is a hotkey, no app gets it.",
        l);
  return std::nullopt;
}

}  // namespace marrowvane_core::hotkeys
