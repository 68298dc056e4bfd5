// Pointer, keyboard and desktop messages: their bodies and the small records they carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/keys.h"

namespace marrowvane_core::json {
// Forward declarations suffice, since this header names these types only in function signatures.
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// A position on a screen.
struct Point {
  // Doubles here; the compact datagram encoding narrows positions to 32-bit floats.
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// The lock-key states of the driving computer's keyboard; a state it does not know is absent.
struct LockKeys {
  // An absent state is left out when written and reads back as absent.
  std::optional<bool> caps;
  std::optional<bool> num;
  bool operator==(const LockKeys&) const = default;
};

// What a computer's screen shows now.
enum class DeskShowing : uint8_t { desktop, lock_screen, prompt };

// Gives the same names used on the wire; any enum value maps to one of the three.
std::string_view name(DeskShowing showing);

Status read_json(const json::Value& v, Point& out);
void write_json(json::Writer& w, const Point& p);
Status read_json(const json::Value& v, LockKeys& out);
void write_json(json::Writer& w, const LockKeys& k);
Status read_json(const json::Value& v, DeskShowing& out);
// Written as a bare JSON string, not an object.
void write_json(json::Writer& w, DeskShowing d);

namespace body {

struct Enter {
  double x = 0;
  double y = 0;
  // Absent when the sender gave no lock-key states; written only when present.
  std::optional<LockKeys> locks;
  // Zero is the default, left out on writing; a missing key reads back as 0.
  uint64_t shape = 0;
  bool operator==(const Enter&) const = default;
};

struct PointerAt {
  std::string device;
  bool operator==(const PointerAt&) const = default;
};

struct MouseMove {
  double x = 0;
  double y = 0;
  // Always written in JSON; in the compact datagram seq and shape travel as LEB128 numbers.
  uint64_t seq = 0;
  uint64_t shape = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseRelMove {
  double dx = 0;
  double dy = 0;
  // When two relative moves are merged, the deltas are summed and the older message's seq is kept.
  uint64_t seq = 0;
  bool operator==(const MouseRelMove&) const = default;
};

struct MouseButton {
  keys::MouseButton button = keys::MouseButton::Left;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};

struct MouseWheel {
  float dx = 0;
  float dy = 0;
  bool operator==(const MouseWheel&) const = default;
};

struct Key {
  keys::KeyCode code = keys::KeyCode::Unknown;
  bool down = false;
  // A missing key reads as none; written only when present.
  std::optional<std::string> text;
  bool operator==(const Key&) const = default;
};

struct TypeText {
  std::string text;
  bool operator==(const TypeText&) const = default;
};

struct SecureInput {
  std::optional<std::string> app;
  bool operator==(const SecureInput&) const = default;
};

struct Desk {
  // Defaults to desktop until a read fills it.
  DeskShowing showing = DeskShowing::desktop;
  bool operator==(const Desk&) const = default;
};

struct InputRefused {
  std::string reason;
  bool operator==(const InputRefused&) const = default;
};

struct Laser {
  double x = 0;
  double y = 0;
  // All three fields are always written and required on reading.
  bool on = false;
  bool operator==(const Laser&) const = default;
};

Status read_json(const json::Value& v, Enter& out);
void write_json(json::Writer& w, const Enter& b);
Status read_json(const json::Value& v, PointerAt& out);
void write_json(json::Writer& w, const PointerAt& b);
Status read_json(const json::Value& v, MouseMove& out);
void write_json(json::Writer& w, const MouseMove& b);
Status read_json(const json::Value& v, MouseRelMove& out);
void write_json(json::Writer& w, const MouseRelMove& b);
Status read_json(const json::Value& v, MouseButton& out);
void write_json(json::Writer& w, const MouseButton& b);
Status read_json(const json::Value& v, MouseWheel& out);
void write_json(json::Writer& w, const MouseWheel& b);
Status read_json(const json::Value& v, Key& out);
void write_json(json::Writer& w, const Key& b);
Status read_json(const json::Value& v, TypeText& out);
void write_json(json::Writer& w, const TypeText& b);
Status read_json(const json::Value& v, SecureInput& out);
void write_json(json::Writer& w, const SecureInput& b);
Status read_json(const json::Value& v, Desk& out);
void write_json(json::Writer& w, const Desk& b);
Status read_json(const json::Value& v, InputRefused& out);
void write_json(json::Writer& w, const InputRefused& b);
Status read_json(const json::Value& v, Laser& out);
void write_json(json::Writer& w, const Laser& b);

}  // namespace body
}  // namespace marrowvane_core::protocol
