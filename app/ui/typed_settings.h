// The settings typed as free text (computer name, relay address, proxy port, the commands run
// when the pointer arrives and leaves): held while the user types, committed as configuration
// changes when the user is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.h"

namespace marrowvane::ui {

struct EditBuffer {
  // What the row shows and the user edits.
  std::string text;
  // The value last taken from the configuration or last committed.
  std::string adopted;

  static EditBuffer of(std::string value) { return {value, value}; }
  bool pending() const { return text != adopted; }
  void set(std::string value) {
    text = value;
    adopted = std::move(value);
  }
};

struct TypedEdits {
  EditBuffer name, relay, proxy_port, enter_command, exit_command;
  // When the name was last typed; the name is sent half a second after.
  std::optional<std::chrono::steady_clock::time_point> name_edited_at;

  static TypedEdits from(const marrowvane_core::config::Config& c);
  bool any_pending() const;
};

// Where commits go: the configuration the window shows now, and a change applied to a copy of
// it (which the window shows from the next frame and sends to the core with its base).
struct ConfigLink {
  std::function<const marrowvane_core::config::Config&()> current;
  std::function<void(const std::function<void(marrowvane_core::config::Config&)>&)> change;
};

inline constexpr std::chrono::milliseconds kNamePause{500};

// Sends the trimmed name when it is pending, not empty and not the configured one.
void commit_name(TypedEdits& edits, const ConfigLink& link);
// The name after its pause in typing; true when it was committed.
bool commit_name_after_pause(TypedEdits& edits, const ConfigLink& link, std::chrono::steady_clock::time_point now);
// Commits every pending buffer: name, relay address, proxy port, enter and exit commands.
void commit_edits(TypedEdits& edits, const ConfigLink& link);

}  // namespace marrowvane::ui
