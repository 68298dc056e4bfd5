#include "app/ui/views/app.h"

#include <imgui.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {

namespace w = widgets;

Page page_from_tab(std::optional<std::string_view> tab) {
  if (!tab) return Page::Layout;
  if (*tab == "map") return Page::Map;
  if (*tab == "settings" || *tab == "input") return Page::Settings;
  if (*tab == "connections") return Page::Connections;
  return Page::Layout;
}

void main_view(App& app, const ipc::View& view) {
  Sink later = [&app](ipc::Request r) { app.outbox.push_back(std::move(r)); };
  switch (app.page) {
    case Page::Connections: {
      HistoryFlags flags;
      history_page(app.history.lines(view, app.now_ms), flags);
      if (flags.back || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) app.page = Page::Settings;
      if (flags.clear) later(ipc::Request::ClearConnectionHistory{});
      return;
    }
    case Page::Layout:
      // The notices, then the computers; the layout editor is not drawn here yet.
      status_notices(app, view);
      computers_list(app, view);
      return;
    case Page::Watch:
      watch::watch_page(app.watch, view, app.now_ms, later);
      return;
    case Page::Map:
      if (map::map_view(app.map, view, app.now_ms, later) == map::Corner::Layout) app.page = Page::Layout;
      return;
    default: {
      static constexpr const char* kTitles[] = {"Layout", "Settings", "Watch", "Map", "Connections"};
      w::section_title(kTitles[static_cast<size_t>(app.page) % 5]);
    }
  }
}

namespace {

void computer_menu(App& app, const ipc::View& view, const marrowvane_core::rows::Row& row) {
  const auto& status = view.status;
  bool through_it = status.routing && status.routing->via == row.id;
  bool carries = through_it || (row.info && row.info->shares_internet);
  bool rung = status.ringing.count(row.id) > 0;
  auto entry = [](std::string_view label, std::string_view hover) {
    bool clicked = w::button(label, true);
    if (!hover.empty()) w::hover_text(hover);
    return clicked;
  };
  bool chosen = false;
  if (carries) {
    if (entry(through_it ? "Stop using its internet connection" : "Use its internet connection",
              through_it ? "This computer's internet traffic goes its own way again"
                         : "Send this computer's internet traffic through it: the web sees you where that computer "
                           "is, and its network is in reach")) {
      app.slots.internet = through_it ? std::optional<std::string>() : std::optional<std::string>(row.id);
      chosen = true;
    }
  }
  if (row.online) {
    if (entry(rung ? "Stop ringing" : "Ring", rung ? "Stop the sound and the flashing"
                                                   : "Make it sound and flash for half a minute, so you can tell "
                                                     "which one it is")) {
      app.slots.ring = std::make_pair(row.id, !rung);
      chosen = true;
    }
    if (row.info && row.info->os == marrowvane_core::device::Os::Windows &&
        entry("Send Ctrl+Alt+Del", "Takes the pointer there and presses Ctrl+Alt+Del: its lock screen, or the menu "
                                   "with Lock and Task Manager")) {
      app.slots.ctrl_alt_del = row.id;
      chosen = true;
    }
    if (entry("Test connection", "How fast and how steady the link to it is, each way, on the map")) {
      app.slots.link_test = row.id;
      chosen = true;
    }
    if (entry("Send the clipboard",
              "What is copied here goes there now, ready to paste, without the pointer going over")) {
      app.slots.clipboard = row.id;
      chosen = true;
    }
    if (row.info && (!row.info->monitors.empty() || row.info->takes_files) &&
        entry("Send files…", "Choose files to send it. They land in its Downloads folder.")) {
      app.slots.files = row.id;
      chosen = true;
    }
  }
  if (row.trust && entry("Forget…", "")) {
    app.forget_target = row.id;
    chosen = true;
  }
  if (chosen) ImGui::CloseCurrentPopup();
}

}  // namespace

void card(App& app, const std::string& key, const std::function<void()>& draw) {
  // Cards never drawn yet are taken as this tall until they are.
  constexpr float kGuess = 90;
  auto it = app.card_heights.find(key);
  float width = ImGui::GetContentRegionAvail().x;
  float height = it == app.card_heights.end() ? kGuess : it->second;
  ImVec2 at = ImGui::GetCursorScreenPos();
  if (!ImGui::IsRectVisible(at, ImVec2(at.x + width, at.y + height))) {
    ImGui::Dummy(ImVec2(width, height));
    return;
  }
  ImGui::PushID(key.data(), key.data() + key.size());
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
  ImGui::PopID();
  app.card_heights[key] = std::max(1.0f, ImGui::GetItemRectSize().y);
}

void computers_list(App& app, const ipc::View& view) {
  const Palette& p = palette();
  if (view.rows.empty()) {
    w::semibold("No other computers yet", p.text_secondary);
    w::hint("Computers on this network appear here by themselves once Marrowvane is running on them.");
    if (view.account.state != ipc::AccountState::Unconfigured) {
      w::hint("Somewhere else? Sign in to the same Google account on both.");
    }
  }
  if (app.card_heights.size() > 4 * (view.rows.size() + view.status.pair_requests.size()) + 64) app.card_heights.clear();
  for (const auto& row : view.rows) card(app, "row:" + row.id, [&] {
    w::semibold(row.name, p.text);
    if (auto line = w::link_line(row, app.now_ms)) {
      w::same_line();
      w::small_label(line->first, line->second);
    }
    for (const auto& detail : w::row_details(row)) w::small_label(detail, p.text_secondary);
    if (w::button("More", true)) ImGui::OpenPopup("computer menu");
    if (ImGui::BeginPopup("computer menu")) {
      computer_menu(app, view, row);
      ImGui::EndPopup();
    }
    ImGui::Separator();
  });
  notes_list(app, view);
}

void send_slots(App& app, const Sink& sink) {
  for (auto& r : std::exchange(app.outbox, {})) sink(std::move(r));
  Slots s = std::exchange(app.slots, Slots{});
  if (s.all_connections) app.page = Page::Connections;
  if (s.internet) sink(ipc::Request::RouteInternet{*s.internet});
  if (s.ring) sink(ipc::Request::RingPeer{.id = s.ring->first, .on = s.ring->second});
  if (s.ctrl_alt_del) sink(ipc::Request::SendCtrlAltDel{*s.ctrl_alt_del});
  if (s.link_test) {
    sink(ipc::Request::TestLink{*s.link_test});
    app.map.selected = s.link_test;
    app.page = Page::Map;
  }
  if (s.clipboard) sink(ipc::Request::SendClipboard{*s.clipboard});
  if (s.answer) sink(ipc::Request::AnswerRequest{.id = s.answer->first, .answer = s.answer->second});
  send_notice_slots(app, sink);
}

}  // namespace marrowvane::ui
