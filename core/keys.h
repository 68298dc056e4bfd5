// Physical keys, mouse buttons and modifier kinds: the key vocabulary shared by the protocol,
// the settings' hotkeys, the engine and the platform layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::keys {

// A key by where it sits on the keyboard, named after the W3C KeyboardEvent code values.
// Values order by their place in this list; only the name ever leaves the process.
enum class KeyCode : uint8_t {
  KeyA, KeyB, KeyC, KeyD, KeyE, KeyF, KeyG, KeyH, KeyI, KeyJ, KeyK, KeyL, KeyM,
  KeyN, KeyO, KeyP, KeyQ, KeyR, KeyS, KeyT, KeyU, KeyV, KeyW, KeyX, KeyY, KeyZ,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma, Period, Slash,
  IntlBackslash, IntlRo, IntlYen,
  Space, Enter, Tab, Backspace, Escape, CapsLock,
  ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft, AltRight, MetaLeft, MetaRight,
  ContextMenu, Fn,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  Insert, Delete, Home, End, PageUp, PageDown, ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  NumLock, Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadDecimal, NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadEnter, NumpadEqual, NumpadComma,
  PrintScreen, ScrollLock, Pause,
  AudioVolumeUp, AudioVolumeDown, AudioVolumeMute,
  Lang1, Lang2,
  MediaPlayPause, MediaTrackNext, MediaTrackPrevious, MediaStop,
  Unknown,
};

inline constexpr size_t kKeyCodeCount = 128;

// The key's name, e.g. "NumpadEnter".
std::string_view name(KeyCode code);
// The key with exactly this name (case and blanks count); any other text is Unknown.
KeyCode key_from_name(std::string_view name);

enum class MouseButton : uint8_t { Left, Right, Middle, Back, Forward, Unknown };

inline constexpr size_t kMouseButtonCount = 6;

std::string_view name(MouseButton button);
// "Left" ... "Forward"; any other text, "Unknown" included, is Unknown.
MouseButton button_from_name(std::string_view name);

// The kinds of modifier key, in the order chords and shortcuts sort them.
enum class Modifier : uint8_t { Shift, Control, Alt, Meta, CapsLock, Fn };

std::string_view name(Modifier modifier);
// The kind of a modifier key: both Shift keys are Shift, and so on; other keys have none.
std::optional<Modifier> modifier_of(KeyCode code);

// JSON: the name as a string; reading also takes {"Name": null}. Unknown names read as
// Unknown and never fail; other shapes fail with "string or map" / "map with a single key".
Status read_json(const json::Value& v, KeyCode& out);
void write_json(json::Writer& w, KeyCode code);
Status read_json(const json::Value& v, MouseButton& out);
void write_json(json::Writer& w, MouseButton button);

}  // namespace marrowvane_core::keys
