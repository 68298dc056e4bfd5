// Pieces the settings page's rows place in their own widgets: the computers listed inside the
// internet and port-forward pickers, a row's "Remove" button, and the computers a new hotkey
// can go to or be a screen for. They change only values the
// row owns; the row turns a change into a settings edit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hotkeys.h"

namespace marrowvane::ui::pickers {

struct Candidate {
  std::string id;
  std::string name;
  bool connected = false;
};

// The entry that empties the choice ("This computer's own connection"), then the candidates.
void internet_picker(std::string_view none_text, const std::vector<Candidate>& candidates,
                     std::optional<std::string>& choice);
// The candidates only.
void forward_picker(const std::vector<Candidate>& candidates, std::optional<std::string>& choice);
// Puts `index` into `slot` when clicked.
void remove_button(size_t index, std::optional<size_t>& slot);

}  // namespace marrowvane::ui::pickers

namespace marrowvane::ui::settings {

// A computer a hotkey submenu offers: its id, then the label shown.
using HotkeyTarget = std::pair<std::string, std::string>;

// "Go to…": one entry per computer, in list order; a click chooses going to that computer and
// closes the menu. A new choice replaces what `slot` held.
void go_to_submenu(const std::vector<HotkeyTarget>& computers, std::optional<marrowvane_core::hotkeys::Action>& slot);
// "Be a screen for…": one entry per computer, a separator when `separator` is set, then "The
// next computer along" and "Nobody" (stop being a screen). Each closes the menu.
void be_screen_for_submenu(const std::vector<HotkeyTarget>& computers,
                           std::optional<marrowvane_core::hotkeys::Action>& slot, bool separator);

}  // namespace marrowvane::ui::settings
