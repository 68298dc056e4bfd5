// The user's hotkeys: a key chord bound to an action, and their JSON forms in the settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/keys.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::hotkeys {

enum class Direction : uint8_t { Left, Right, Up, Down };

inline constexpr size_t kDirectionCount = 4;

// "left", "right", "up", "down".
std::string_view name(Direction d);

// A key with the modifiers that must be held with it.
struct Chord {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool meta = false;
  keys::KeyCode key = keys::KeyCode::Unknown;

  // Writes the modifiers that are held ("shift", "control", "alt", "meta") and then "key".
  static void serialize(json::Writer& w, const Chord& c);
  // An object, or an array of exactly five values; a key name this build does not know
  // reads as Unknown.
  static Result<Chord> deserialize_buffered(const json::Value& v);
  bool operator==(const Chord&) const = default;
};

// What a hotkey does. Only the fields of its kind are meaningful; the makers leave the others
// empty, so that equal actions compare equal.
struct Action {
  enum class Kind : uint8_t { Home, GoTo, Direction, Next, Lock, Pause, Driver, NextDriver, SendCtrlAltDel };

  Kind kind = Kind::Home;
  // GoTo: the computer's id.
  std::string id;
  // Driver: the computer to be a screen for; none stops being one.
  std::optional<std::string> driver;
  // Direction: the side.
  hotkeys::Direction direction = hotkeys::Direction::Left;

  static Action home() { return {}; }
  static Action go_to(std::string id);
  static Action towards(hotkeys::Direction d);
  static Action simple(Kind kind);
  static Action be_driven_by(std::optional<std::string> id);

  // "home", {"go_to": id}, {"direction": "left"}, ...
  static void serialize(json::Writer& w, const Action& a);
  // A name, a number (variants without data only) or a one-key object.
  static Result<Action> deserialize_buffered(const json::Value& v);
  bool operator==(const Action&) const = default;
};

inline constexpr size_t kActionCount = 9;
// "home", "go_to", "direction", "next", "lock", "pause", "driver", "next_driver", "send_ctrl_alt_del".
std::string_view name(Action::Kind kind);

struct Hotkey {
  Chord chord;
  Action action;

  static void serialize(json::Writer& w, const Hotkey& h);
  // An object {"chord", "action"} or an array of exactly those two.
  static Result<Hotkey> deserialize_buffered(const json::Value& v);
  bool operator==(const Hotkey&) const = default;
};

// Reads the "hotkeys" list of the settings: it must be an array; an element that is not a
// valid hotkey is dropped silently, so one bad entry never makes the settings unreadable.
Status read_list(const json::Value& v, std::vector<Hotkey>& out);

Status read_json(const json::Value& v, Direction& out);
void write_json(json::Writer& w, Direction d);
Status read_json(const json::Value& v, Chord& out);
void write_json(json::Writer& w, const Chord& c);
Status read_json(const json::Value& v, Action& out);
void write_json(json::Writer& w, const Action& a);
Status read_json(const json::Value& v, Hotkey& out);
void write_json(json::Writer& w, const Hotkey& h);

}  // namespace marrowvane_core::hotkeys
