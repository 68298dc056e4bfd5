/*
 * Translates keyboard key codes, mouse buttons and modifiers between their enum values and text
 * names, and reads and writes keys and buttons as JSON strings. Each name table is indexed by the
 * enum's value, so its order must follow the enum. Key names also get a sorted copy for lookup by
 * text. Unknown or out-of-range input never fails here: it maps to the Unknown entry, or for
 * modifiers wraps around.
 */
#include "core/keys.h"

#include <algorithm>
#include <array>

#include "core/json/json.h"

namespace marrowvane_core::keys {

namespace {

constexpr std::array<std::string_view, kKeyCodeCount> kKeyNames = {
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM",
    "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ",
    "Digit0", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9",
    "Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma",
    "Period", "Slash",
    "IntlBackslash", "IntlRo", "IntlYen",
    "Space", "Enter", "Tab", "Backspace", "Escape", "CapsLock",
    "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
    "ContextMenu", "Fn",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16",
    "F17", "F18", "F19", "F20",
    "Insert", "Delete", "Home", "End", "PageUp", "PageDown", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "NumLock", "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadDecimal", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
    "NumpadEnter", "NumpadEqual", "NumpadComma",
    "PrintScreen", "ScrollLock", "Pause",
    "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute",
    "Lang1", "Lang2",
    "MediaPlayPause", "MediaTrackNext", "MediaTrackPrevious", "MediaStop",
    "Unknown",
};
// Spot checks that the table order follows KeyCode; a name added out of place would shift the
// names of every later code.
static_assert(kKeyNames[static_cast<size_t>(KeyCode::Unknown)] == "Unknown");
static_assert(kKeyNames[static_cast<size_t>(KeyCode::F1)] == "F1");
static_assert(kKeyNames[static_cast<size_t>(KeyCode::PrintScreen)] == "PrintScreen");

// Names sorted by text with their codes, for lookup by binary search.
struct Entry {
  std::string_view name;
  KeyCode code;
};
// Built at compile time: each name is paired with its code and then sorted, so lookup is a binary
// search rather than a scan of every entry.
constexpr std::array<Entry, kKeyCodeCount> sorted_keys() {
  std::array<Entry, kKeyCodeCount> out{};
  for (size_t i = 0; i < kKeyCodeCount; ++i) out[i] = {kKeyNames[i], static_cast<KeyCode>(i)};
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}
constexpr auto kSortedKeys = sorted_keys();

constexpr std::array<std::string_view, kMouseButtonCount> kButtonNames = {"Left",    "Right",   "Middle",
                                                                          "Back",    "Forward", "Unknown"};
constexpr std::array<std::string_view, 6> kModifierNames = {"Shift", "Control", "Alt", "Meta", "CapsLock", "Fn"};

}  // namespace

std::string_view name(KeyCode code) {
  auto i = static_cast<size_t>(code);
  // Values past the table get its last entry, "Unknown".
  return i < kKeyCodeCount ? kKeyNames[i] : kKeyNames.back();
}

KeyCode key_from_name(std::string_view text) {
  auto it = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), text,
                             [](const Entry& e, std::string_view t) { return e.name < t; });
  // Matching is exact and case-sensitive: "keya" or an unlisted name yields KeyCode::Unknown
  // rather than an error.
  if (it != kSortedKeys.end() && it->name == text) return it->code;
  return KeyCode::Unknown;
}

std::string_view name(MouseButton button) {
  auto i = static_cast<size_t>(button);
  return i < kMouseButtonCount ? kButtonNames[i] : kButtonNames.back();
}

MouseButton button_from_name(std::string_view text) {
  // The last entry is left out of the loop; the text "Unknown" still ends at MouseButton::Unknown
  // through the fallback.
  for (size_t i = 0; i + 1 < kMouseButtonCount; ++i)
    if (kButtonNames[i] == text) return static_cast<MouseButton>(i);
  return MouseButton::Unknown;
}

// The index wraps at six, so an out-of-range value still names a modifier, e.g. value 7 gives
// "Control".
std::string_view name(Modifier modifier) { return kModifierNames[static_cast<size_t>(modifier) % 6]; }

std::optional<Modifier> modifier_of(KeyCode code) {
  // Left and right keys fold into one modifier; CapsLock and Fn count as modifiers too.
  switch (code) {
    case KeyCode::ShiftLeft:
    case KeyCode::ShiftRight:
      return Modifier::Shift;
    case KeyCode::ControlLeft:
    case KeyCode::ControlRight:
      return Modifier::Control;
    case KeyCode::AltLeft:
    case KeyCode::AltRight:
      return Modifier::Alt;
    case KeyCode::MetaLeft:
    case KeyCode::MetaRight:
      return Modifier::Meta;
    case KeyCode::CapsLock:
      return Modifier::CapsLock;
    case KeyCode::Fn:
      return Modifier::Fn;
    default:
      return std::nullopt;
  }
}

Status read_json(const json::Value& v, KeyCode& out) {
  auto n = json::read_open_name(v);
  // Only an error from read_open_name fails the read; any text it accepts is stored, with unknown
  // names as KeyCode::Unknown.
  if (!n) return tl::unexpected(std::move(n.error()));
  out = key_from_name(*n);
  return {};
}

// Writes the name, so key_from_name reads it back as the same code.
void write_json(json::Writer& w, KeyCode code) { w.string(name(code)); }

Status read_json(const json::Value& v, MouseButton& out) {
  auto n = json::read_open_name(v);
  if (!n) return tl::unexpected(std::move(n.error()));
  out = button_from_name(*n);
  return {};
}

void write_json(json::Writer& w, MouseButton button) { w.string(name(button)); }

}  // namespace marrowvane_core::keys
