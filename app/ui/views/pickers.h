// Pieces the settings page's rows place in their own widgets: the computers listed inside the
// internet and port-forward pickers, and a row's "Remove" button. They change only values the
// row owns; the row turns a change into a settings edit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
