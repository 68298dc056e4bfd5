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
  ImGui::PushID(static_cast<int>(n));
  float h = ImGui::GetTextLineHeight();
  ImVec2 at = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::Selectable("##entry", selected, 0, ImVec2(0, h));
  ImGui::PopID();
  const Palette& p = palette();
  ImGui::GetWindowDrawList()->AddText(at, IM_COL32(p.text.r, p.text.g, p.text.b, 255), text.data(),
                                      text.data() + text.size());
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  widgets::record_shape(selected ? "selected" : "selectable", text, Rect{a.x, a.y, b.x, b.y}, p.text);
  return clicked;
}

void candidates_of(size_t first, const std::vector<Candidate>& list, std::optional<std::string>& choice) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list[i];
    std::string label = c.connected ? c.name : fmt::format("{} · not connected", c.name);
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
