/*
 * Draws the lines of the settings pickers and the computer entries of the hotkey submenus, and
 * each click only writes the caller's choice or slot. Picker lines are selectables with an empty
 * label and their text painted on top, so the toolkit never parses a name. Each picker line's ID
 * comes from its position: the internet picker's empty-choice line takes 0 and its candidates
 * start at 1. Submenu entries are keyed by computer id, and a click sets the slot and closes the
 * popup.
 */
#include "app/ui/views/pickers.h"

#include <imgui.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::pickers {

namespace {

// A selectable line whose text is drawn as it stands: names from other computers may hold
// "##" or "%", which the toolkit's own labels would read.
bool entry(size_t n, std::string_view text, bool selected) {
  // The ID comes from the position, not the text, so two computers with the same name still get
  // separate lines; callers number each list's lines so they don't collide.
  ImGui::PushID(static_cast<int>(n));
  float h = ImGui::GetTextLineHeight();
  ImVec2 at = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Selectable("##entry", selected, 0, ImVec2(0, h));
  ImGui::PopID();
  const Palette& p = palette();
  // Paints at the cursor position captured before the selectable, which is its top-left corner.
  // Drawing after the selectable puts the text above its highlight.
  ImGui::GetWindowDrawList()->AddText(at, IM_COL32(p.text.r, p.text.g, p.text.b, 255), text.data(),
                                      text.data() + text.size());
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  widgets::record_shape(selected ? "selected" : "selectable", text, Rect{a.x, a.y, b.x, b.y}, p.text);
  return clicked;
}

void candidates_of(size_t first, const std::vector<Candidate>& list, std::optional<std::string>& choice) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list[i];
    // A computer that isn't connected can still be chosen; only its label says so.
    std::string label = c.connected ? c.name : fmt::format("{} · not connected", c.name);
    // An empty choice never equals an id, so no candidate shows as selected then.
    if (entry(first + i, label, choice == c.id)) choice = c.id;
  }
}

}  // namespace

void internet_picker(std::string_view none_text, const std::vector<Candidate>& candidates,
                     std::optional<std::string>& choice) {
  if (entry(0, none_text, !choice)) choice.reset();
  candidates_of(1, candidates, choice);
}

void forward_picker(const std::vector<Candidate>& candidates, std::optional<std::string>& choice) {
  candidates_of(0, candidates, choice);
}

void remove_button(size_t index, std::optional<size_t>& slot) {
  ImGui::PushID(static_cast<int>(index));
  if (widgets::button("Remove", true)) slot = index;
  ImGui::PopID();
}

}  // namespace marrowvane::ui::pickers

namespace marrowvane::ui::settings {

namespace hk = marrowvane_core::hotkeys;

namespace {

// Entries are told apart by the computer's id, so two computers of one name stay two entries.
bool computer_entry(const HotkeyTarget& target) {
  ImGui::PushID(target.first.data(), target.first.data() + target.first.size());
  bool clicked = widgets::menu_entry(target.second);
  ImGui::PopID();
  return clicked;
}

}  // namespace

void go_to_submenu(const std::vector<HotkeyTarget>& computers, std::optional<hk::Action>& slot) {
  for (const auto& c : computers) {
    if (!computer_entry(c)) continue;
    slot = hk::Action::go_to(c.first);
    ImGui::CloseCurrentPopup();
  }
}

void be_screen_for_submenu(const std::vector<HotkeyTarget>& computers, std::optional<hk::Action>& slot,
                           bool separator) {
  for (const auto& c : computers) {
    if (!computer_entry(c)) continue;
    slot = hk::Action::be_driven_by(c.first);
    ImGui::CloseCurrentPopup();
  }
  if (separator) ImGui::Separator();
  if (widgets::menu_entry("The next computer along")) {
    slot = hk::Action::simple(hk::Action::Kind::NextDriver);
    ImGui::CloseCurrentPopup();
  }
  if (widgets::menu_entry("Nobody")) {
    // An empty target chooses being a screen for nobody.
    slot = hk::Action::be_driven_by(std::nullopt);
    ImGui::CloseCurrentPopup();
  }
}

}  // namespace marrowvane::ui::settings
