/*
 * Draws the clipboard pause controls each frame from the View. While a pause holds it shows a
 * warning with the deadline and a Resume button; otherwise it shows the two pause buttons. Clicks
 * become PauseClipboard requests sent through `send`.
 */
#include "app/ui/clipboard_pause.h"

#include <fmt/core.h>
#include <imgui.h>

#include "app/ui/look.h"
#include "app/ui/texts.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {

bool pause_buttons(const std::function<void(ipc::Request)>& send) {
  bool clicked = false;
  constexpr std::string_view kWhy =
      "For a password, or a presentation: nothing is sent from here or taken here until then, and sharing comes back "
      "by itself. A restart ends the pause.";
  if (widgets::button(fmt::format("Pause {}", fmt::format("for {} minutes", 15)), true)) {
    send(ipc::Request::PauseClipboard{15});
    clicked = true;
  }
  widgets::hover_text(kWhy);
  widgets::same_line();
  if (widgets::button(fmt::format("Pause {}", "for an hour"), true)) {
    send(ipc::Request::PauseClipboard{60});
    clicked = true;
  }
  widgets::hover_text(kWhy);
  return clicked;
}

void clipboard_pause(const ipc::View& view, uint64_t now_ms, const std::function<void(ipc::Request)>& send) {
  const auto& until = view.status.clipboard_paused_until;
  // The same test as tray::clipboard_paused, so the page and the tray agree on when a pause holds.
  if (until && view.config.share_clipboard && now_ms < *until) {
    widgets::small_label(
        fmt::format("Clipboard sharing is paused until {}, so nothing is sent or taken.", clock_time_of(*until)),
        palette().warning);
    ImGui::Dummy(ImVec2(0, 4));
    // An empty minute count ends the pause.
    if (widgets::button("Resume now", true)) send(ipc::Request::PauseClipboard{std::nullopt});
    return;
  }
  pause_buttons(send);
}

}  // namespace marrowvane::ui
