// Reaching this computer's lock screen from the other computers: the state windows are shown,
// and the note of which computers typed at it while it was up.
// This operating system has no such feature: the state is always `unsupported` and switching
// it fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::lock_screen {

struct LockScreen {
  enum class Kind : uint8_t { unsupported, per_user, off, stopped, on };

  Kind kind = Kind::unsupported;
  // `on` only: whether the part that reaches the lock screen is connected.
  bool connected = false;

  static LockScreen on(bool connected) { return {Kind::on, connected}; }
  static Result<LockScreen> deserialize(std::string_view text);
  bool operator==(const LockScreen&) const = default;
};

std::string_view name(LockScreen::Kind k);

// The state on this operating system.
LockScreen current();
// Switching the feature on or off: "not on this operating system".
Status set_enabled(bool on);

// The names of computers whose input arrived while the lock screen was up, each once, in
// order of first arrival. Guarded by its owner's lock.
struct Visits {
  std::vector<std::string> names;
  bool locked = false;

  // Records the name while `locked`.
  void reached(std::string_view name);
};

// "While this PC was locked, {} typed at its lock screen", naming the computers.
std::string visit_note(const std::vector<std::string>& names);

Status read_json(const json::Value& v, LockScreen& out);
void write_json(json::Writer& w, const LockScreen& l);

}  // namespace marrowvane_core::lock_screen
