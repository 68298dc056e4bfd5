/*
 * Builds the watched picture's toolbar and header from a WatchModel. tool_entries decides which
 * buttons show, with their labels and tooltips; toolbar draws mode_menu and then each entry,
 * turning clicks into WatchActions fields. mode_menu draws a button with a drawn arrow and a
 * pop-up that holds choices_grid, whose picks land in actions.chosen. Nothing here sends requests:
 * the caller reads the actions after the frame. The toolkit's per-window storage keeps the
 * pop-up's last width and the test hook's once-opened flag across frames.
 */
#include "app/ui/watch/controls.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>

#include "app/ui/look.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::watch {

namespace w = widgets;

// Fit shows only with can_fit, and the blackout button only when allowed. Close is always last.
// "Leave full screen" has an empty tooltip, which toolbar skips.
std::vector<ToolEntry> tool_entries(const WatchModel& m) {
  using A = ToolEntry::Action;
  std::vector<ToolEntry> out;
  if (m.can_fit) out.push_back({"Fit", "Size the window to the picture", A::Fit});
  if (m.own_window) {
    out.push_back({"Put back", "Show the picture in the main window again", A::Window});
  } else {
    out.push_back({"Open in a window", "Give the picture a window of its own", A::Window});
  }
  if (m.blackout && m.blackout->allowed) {
    if (m.blackout->on) {
      out.push_back({"Show its screens",
                     fmt::format("{}'s screens are black. Somebody there can bring them back with {}.", m.name,
                                 m.blackout->mac ? "Ctrl+Option+Esc" : "Ctrl+Alt+Esc"),
                     A::ShowScreens});
    } else {
      out.push_back({"Black out its screens",
                     fmt::format("Turn {}'s own screens black while you use it. Nobody there sees what you do, and "
                                 "its own mouse and keyboard stop working until you turn this off.",
                                 m.name),
                     A::BlackOut});
    }
  }
  if (m.full_screen) {
    out.push_back({"Leave full screen", "", A::FullScreen});
  } else {
    out.push_back({"Full screen", "Give the picture the whole display", A::FullScreen});
  }
  out.push_back({"Close", "Stop watching", A::Close});
  return out;
}

// The hints come in a fixed order: Esc, then the stop chord, then the blackout note.
std::vector<std::string> hint_texts(const WatchModel& m) {
  std::vector<std::string> out;
  if (m.full_screen) out.emplace_back("Esc leaves full screen");
  if (m.stop_chord) out.push_back(fmt::format("{} stops being a screen", *m.stop_chord));
  if (m.blackout && m.blackout->note) out.push_back(*m.blackout->note);
  return out;
}

void hints(const WatchModel& model) {
  for (const auto& text : hint_texts(model)) {
    w::same_line();
    w::dot();
    w::same_line();
    w::hint(text);
  }
}

void mode_menu(const WatchModel& model, WatchActions& actions) {
  if (!model.choices) return;
  const Pieces& choices = *model.choices;
  const bool extend = choices.pending_mode ? *choices.pending_mode : choices.extending;
  // The trailing spaces leave room for the arrow, which is drawn 10 px inside the button's right
  // edge.
  const std::string text = fmt::format("{}     ", extend ? "Extend" : "Mirror");
  ImGui::PushID("mode-menu");
  const bool clicked = w::button(text);
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  const bool hovered = ImGui::IsItemHovered();
  w::hover_text("Mirror or extend, the desk and the picture");
  const float cx = hi.x - 10, cy = (lo.y + hi.y) / 2;
  const Rgba c = hovered ? palette().text : palette().text_secondary;
  ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(cx - 3.5f, cy - 1.5f), ImVec2(cx + 3.5f, cy - 1.5f),
                                                ImVec2(cx, cy + 2.5f), IM_COL32(c.r, c.g, c.b, c.a));
  if (choices.pending_mode) {
    w::same_line();
    w::spinner(12);
  }
  // The test hook opens the pop-up once per run; the toolkit's memory keeps that it did.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID opened_once = ImGui::GetID("choices-opened");
  // Only the variable's presence matters. The stored flag stops it from reopening the pop-up after
  // the first time.
  const bool hook = std::getenv("MARROWVANE_CHOICES") != nullptr && !storage->GetBool(opened_once, false);
  if (clicked || hook) {
    storage->SetBool(opened_once, true);
    ImGui::OpenPopup("mode-choices");
  }
  // Under its button, as a drop-down opens, kept on the display by the width it had last: opened
  // where the pointer was, it covered the buttons beside it.
  const ImGuiID width_key = ImGui::GetID("choices-width");
  const ImGuiViewport* display = ImGui::GetMainViewport();
  const float right = display->WorkPos.x + display->WorkSize.x - 4;
  // The pop-up is clamped between 4 px from each edge of the display's work area. For example,
  // with a work area 0–1920, a last width of 300 and a button at x 1700: min(1700, 1616) = 1616.
  // Before the first opening the width is 0, so the pop-up starts at the button's left edge.
  const float x = std::max(display->WorkPos.x + 4, std::min(lo.x, right - storage->GetFloat(width_key, 0)));
  ImGui::SetNextWindowPos(ImVec2(x, hi.y + 4), ImGuiCond_Always);
  if (ImGui::BeginPopup("mode-choices")) {
    // The floating toolbar is brought to the front every frame; its pop-up goes above it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Escape closes it, so the next click goes where it is aimed rather than to closing it.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::CloseCurrentPopup();
    choices_grid(choices, actions.chosen);
    const ImVec2 a = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    // menu_rect is set only in frames where the pop-up is open, and its width is stored for the
    // next frame's clamp.
    actions.menu_rect = Rect{a.x, a.y, a.x + s.x, a.y + s.y};
    storage->SetFloat(width_key, s.x);
    ImGui::EndPopup();
  }
  ImGui::PopID();
}

// Only a window of its own, out of full screen, acts on the header, and it returns the hover so
// the caller can set the cursor.
bool title_bar(const HeaderResponse& response, bool full_screen, bool own_window, WatchActions& actions) {
  if (!own_window || full_screen) return false;
  if (response.drag_started) actions.start_drag = true;
  if (response.double_clicked) actions.toggle_maximize = true;
  return response.hovered;
}

void drag_handle(const WatchModel& model) {
  if (!model.own_window || model.full_screen) return;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Level with the name beside it.
  const float top = at.y + std::max(0.0f, (ImGui::GetFrameHeight() - 16) / 2);
  ImGui::Dummy(ImVec2(10, ImGui::GetFrameHeight()));
  const bool hovered = ImGui::IsItemHovered();
  const Rgba c = hovered ? palette().text_secondary : palette().text_muted;
  const ImVec2 centre(at.x + 5, top + 8);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Two columns by three rows make the six dots.
  for (float dx : {-2.5f, 2.5f})
    for (float dy : {-5.0f, 0.0f, 5.0f})
      dl->AddCircleFilled(ImVec2(centre.x + dx, centre.y + dy), 1.4f, IM_COL32(c.r, c.g, c.b, c.a), 8);
  w::record_shape("drag handle", "", Rect{at.x, top, at.x + 10, top + 16}, c);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  w::hover_text("Drag to move the window. Double-click to maximise it.");
}

void toolbar(const WatchModel& model, WatchActions& actions) {
  using A = ToolEntry::Action;
  mode_menu(model, actions);
  for (const auto& e : tool_entries(model)) {
    w::same_line();
    const bool clicked = w::button(e.label);
    if (!e.tooltip.empty()) w::hover_text(e.tooltip);
    if (!clicked) continue;
    switch (e.action) {
      case A::Fit:
        actions.fit = true;
        break;
      case A::Window:
        // Holds the target state, the opposite of the current one, not a toggle request.
        actions.own_window = !model.own_window;
        break;
      case A::FullScreen:
        actions.toggle_full_screen = true;
        break;
      case A::Close:
        actions.close = true;
        break;
      case A::ShowScreens:
        // ShowScreens and BlackOut share one optional: false brings the screens back, true turns
        // them black.
        actions.black_out = false;
        break;
      case A::BlackOut:
        actions.black_out = true;
        break;
    }
  }
}

}  // namespace marrowvane::ui::watch
