/*
 * Chooses and draws the main window's central page, reads the first page and the scroll from test
 * variables, and turns a frame's filled slots into Requests. Pages and cards only record choices
 * in App while drawing, in its slots and outbox. send_slots runs after the frame: it flushes the
 * outbox first, then the slots, and may switch the page, which is drawn from the next frame. card
 * skips drawing what lies out of sight, using the height it last measured under each key.
 */
#include "app/ui/views/app.h"

#include <imgui.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/settings/frame.h"
#include "app/ui/views/computers.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {

namespace w = widgets;

Page page_from_tab(std::optional<std::string_view> tab) {
  if (!tab) return Page::Layout;
  if (*tab == "map") return Page::Map;
  // For example "input" also opens Settings, while "Map" with a capital falls through to Layout.
  if (*tab == "settings" || *tab == "input") return Page::Settings;
  if (*tab == "connections") return Page::Connections;
  return Page::Layout;
}

std::optional<float> scroll_from(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  // from_chars takes no leading "+", which a decimal number may carry.
  if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  // The whole text must be consumed. "12px" stops at 'p' and is refused, the fixed format stops
  // "1e3" at 'e', and "inf" is refused by the finiteness test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void main_view(App& app, const ipc::View& view, const WindowPages& window) {
  // Requests asked for while drawing are queued rather than sent, so they reach the sink only in
  // send_slots.
  Sink later = [&app](ipc::Request r) { app.outbox.push_back(std::move(r)); };
  switch (app.page) {
    case Page::Connections: {
      HistoryFlags flags;
      history_page(app.history.lines(view, app.now_ms), flags);
      // The key is read without repeat, so holding Escape switches only once.
      if (flags.back || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) app.page = Page::Settings;
      if (flags.clear) later(ipc::Request::ClearConnectionHistory{});
      return;
    }
    case Page::Layout:
      // The set-up steps fill the page alone: the notices stand in the side panel beside them.
      if (app.wizard) {
        setup_frame(app, view, app.welcome);
        return;
      }
      window.layout_editor();
      return;
    case Page::Watch:
      if (app.watched && !app.watch_in_own_window) {
        window.watched_screen();
        return;
      }
      watch::watch_page(app.watch, view, app.now_ms, later);
      return;
    case Page::Settings:
      if (app.settings.link) {
        settings::settings_column(view, app);
        return;
      }
      // With no settings link, the page falls through to a bare title.
      break;
    case Page::Map:
      if (map::map_view(app.map, view, app.now_ms, later) == map::Corner::Layout) app.page = Page::Layout;
      return;
    default:
      break;
  }
  // The modulo keeps any page value inside the five titles.
  static constexpr const char* kTitles[] = {"Layout", "Settings", "Watch", "Map", "Connections"};
  w::section_title(kTitles[static_cast<size_t>(app.page) % 5]);
}

void card(App& app, const std::string& key, const std::function<void()>& draw) {
  // Cards never drawn yet are taken as this tall until they are.
  constexpr float kGuess = 90;
  auto it = app.card_heights.find(key);
  float width = ImGui::GetContentRegionAvail().x;
  // Example: a card first met out of sight reserves 90 points; once drawn, its measured height (at
  // least 1) is reserved instead.
  float height = it == app.card_heights.end() ? kGuess : it->second;
  ImVec2 at = ImGui::GetCursorScreenPos();
  if (!ImGui::IsRectVisible(at, ImVec2(at.x + width, at.y + height))) {
    // The Dummy keeps the scroll extent and the positions of the following cards as if the card
    // had been drawn.
    ImGui::Dummy(ImVec2(width, height));
    return;
  }
  // The key scopes the card's widget IDs, so identical buttons on two cards do not clash.
  ImGui::PushID(key.data(), key.data() + key.size());
  ImGui::BeginGroup();
  draw();
  ImGui::EndGroup();
  ImGui::PopID();
  app.card_heights[key] = std::max(1.0f, ImGui::GetItemRectSize().y);
}

void start_watching(App& app, const Sink& sink, const std::string& peer, std::optional<uint32_t> screen) {
  // A new watch starts from no picture, in the main window unless screens have their own.
  app.watch.frame = {};
  app.watched = peer;
  if (!app.watch_in_own_window) app.page = Page::Watch;
  if (screen) {
    sink(ipc::Request::Watch{.peer = peer, .monitor = *screen});
  } else {
    sink(ipc::Request::Extend{peer});
  }
}

void send_slots(App& app, const Sink& sink) {
  // exchange empties the outbox and the slots before sending, so the next frame starts with empty
  // ones.
  for (auto& r : std::exchange(app.outbox, {})) sink(std::move(r));
  Slots s = std::exchange(app.slots, Slots{});
  if (s.all_connections) app.page = Page::Connections;
  if (s.internet) sink(ipc::Request::RouteInternet{*s.internet});
  if (s.ring) sink(ipc::Request::RingPeer{.id = s.ring->first, .on = s.ring->second});
  if (s.ctrl_alt_del) sink(ipc::Request::SendCtrlAltDel{*s.ctrl_alt_del});
  if (s.link_test) {
    sink(ipc::Request::TestLink{*s.link_test});
    // A link test also selects that computer on the map and opens the map.
    app.map.selected = s.link_test;
    app.page = Page::Map;
  }
  if (s.clipboard) sink(ipc::Request::SendClipboard{*s.clipboard});
  if (s.answer) sink(ipc::Request::AnswerRequest{.id = s.answer->first, .answer = s.answer->second});
  if (s.files) app.files_for = s.files;
  if (s.update_ask) sink(ipc::Request::AskToUpdate{*s.update_ask});
  if (s.unpair) {
    sink(ipc::Request::Unpair{.id = s.unpair->first,
                              .reach = s.unpair->second ? ipc::Reach::Everywhere : ipc::Reach::Here});
  }
  if (s.watch) {
    start_watching(app, sink, s.watch->first, s.watch->second);
  }
  // When both a watch and a new screen are set in one frame, the later start_watching decides
  // app.watched.
  if (s.new_screen) start_watching(app, sink, *s.new_screen, std::nullopt);
  if (s.use_as_screen) sink(ipc::Request::InviteExtend{*s.use_as_screen});
  if (s.input) sink(ipc::Request::AskInput{*s.input});
  if (s.wake) sink(ipc::Request::Wake{*s.wake});
  if (s.pair) sink(ipc::Request::RequestPairing{*s.pair});
  if (s.cancel) sink(ipc::Request::CancelPending{*s.cancel});
  send_notice_slots(app, sink);
}

}  // namespace marrowvane::ui
