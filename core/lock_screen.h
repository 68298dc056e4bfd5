// Reaching this computer's lock screen from the other computers: the state windows are shown.
// This operating system has no such feature: the state is always `unsupported` and switching
// it fails.
#pragma once

#include <cstdint>
#include <string_view>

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

Status read_json(const json::Value& v, LockScreen& out);
void write_json(json::Writer& w, const LockScreen& l);

}  // namespace marrowvane_core::lock_screen
