// The settings page: the sections in order, each while its condition holds, and the requests
// the page sends for its sections.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/sharing/sharing.h"
#include "app/ui/views/app.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::settings {

namespace w = widgets;

void switch_row(Section& s, std::string_view label, std::string_view hint, bool Config::*key) {
  bool v = s.copy.*key;
  if (toggle_row(label, hint, v)) s.link.change_config([key, v](Config& c) { c.*key = v; });
}

namespace {

void fixed_section(std::string_view title, const std::function<void()>& body) {
  space(2);
  w::section_title(title);
  card(body);
}

// A collapsible section preceded by the page's 16 points; `before` runs where the header will
// be, so a reveal can scroll there.
bool section(std::string_view title, const std::function<void()>& body) {
  space(16);
  return collapsible_section(title, [&] { card(body); });
}

// Where a revealed header sits in the scroll area's own coordinates.
float scroll_target_here() {
  return ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
}

}  // namespace

// Draws the page into the current area; a reveal sets `reveal_at` to the header's place.
void settings_page(const ipc::View& passed, App& app, std::optional<float>& reveal_at) {
  PageState& st = app.settings;
  CoreLink& link = *st.link;
  const Config copy = passed.config;
  auto current = link.view();
  const ipc::View& view = *current;
  if (!st.edits_loaded) {
    app.edits = TypedEdits::from(copy);
    st.edits_loaded = true;
  }
  Section s{link, view, copy, app, st};
  PageSlots slots;

  space(16);
  fixed_section("This computer", [&] { this_computer_section(s); });
  space(16);
  fixed_section("Account", [&] { account_section(s); });
  if (!view.blocked.empty()) section("Blocked computers", [&] { blocked_section(s); });
  if (auto forgotten = copy.forgotten_rows(); !forgotten.empty()) {
    section("Forgotten computers", [&] { forgotten_section(s, forgotten); });
  }
  section("Adding a computer", [&] { adding_section(s); });
  section("Keyboard", [&] { keyboard_section(s); });
  section("Terminals", [&] { terminals_section(s); });
  section("Pointer", [&] { pointer_section(s); });
  const bool hotkeys_open = section("Hotkeys", [&] { hotkeys_section(s); });
  if (!hotkeys_open && st.recording) {
    st.recording.reset();
    link.cancel_recording();
  }
  section("Clipboard", [&] { clipboard_section(s); });
  space(16);
  if (app.show_clipboard_section) {
    app.show_clipboard_section = false;
    reveal_at = scroll_target_here();
  }
  collapsible_section("Clipboard history", [&] { card([&] { clip_history_section(s, slots); }); });
  if (slots.copy_entry) link.send(ipc::Request::CopyFromHistory{*slots.copy_entry});
  if (slots.clear_history) {
    link.send(ipc::Request::ClearClipboardHistory{});
    st.clip_history_show_all = false;
  }
  section("Connection history", [&] { connection_history_section(s, slots); });
  if (slots.open_history) app.page = Page::Connections;
  section("Screen sharing", [&] { screen_sharing_section(s); });
  if (view.status.screen_decode.kind == ipc::Readiness::Kind::Ready) section("Screens from other computers", [&] { remote_screens_section(s); });
  section("Network", [&] { network_section(s); });
  if (copy.labs || copy.share_internet || copy.internet_via || !copy.open_ports.empty() || !copy.forwards.empty()) {
    section("Internet connection", [&] { sharing::internet_section(s); });
    section("Port forwards", [&] { sharing::port_forwards(s); });
  }
  if (view.status.update.kind != ipc::State::Kind::Current) {
    space(16);
    if (st.reveal_update) {
      st.reveal_update = false;
      reveal_at = scroll_target_here();
    }
    collapsible_section("Update", [&] { card([&] { update_section(s, slots); }); });
    if (slots.install) link.send(ipc::Request::InstallUpdate{slots.install->version});
  }
  section("Application", [&] { application_section(s); });
  section("Labs", [&] { labs_section(s); });
  section("Help", [&] { help_section(s); });
  space(12);
}

void settings_column(const ipc::View& view, App& app) {
  if (!app.settings.link) return;
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("settings_scroll", avail, false);
  // The column narrows the scroll area's own region rather than opening a child of its own,
  // so its height is never one frame behind what it draws.
  Column col = column_for(0, ImGui::GetContentRegionAvail().x);
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  if (col.x > 0) ImGui::Indent(col.x);
  const float saved_content = win->ContentRegionRect.Max.x, saved_work = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = ImGui::GetCursorScreenPos().x + col.width;
  std::optional<float> reveal;
  settings_page(view, app, reveal);
  win->ContentRegionRect.Max.x = saved_content;
  win->WorkRect.Max.x = saved_work;
  if (col.x > 0) ImGui::Unindent(col.x);
  // The toolkit has no scroll animation: ease toward a reveal's place over a few frames.
  ImGuiStorage* st = ImGui::GetStateStorage();
  ImGuiID target_id = ImGui::GetID("scroll_target");
  if (reveal) st->SetFloat(target_id, *reveal);
  if (auto to = std::exchange(app.settings.scroll_to, std::nullopt)) ImGui::SetScrollY(std::max(0.0f, *to));
  if (const auto& held = app.settings.held_scroll) {
    ImGui::SetScrollY(std::max(0.0f, *held));
    st->SetFloat(target_id, -1);
  }
  float target = st->GetFloat(target_id, -1);
  if (target >= 0) {
    float now = ImGui::GetScrollY();
    float next = now + (target - now) * 0.35f;
    if (std::abs(target - next) < 1 || next > ImGui::GetScrollMaxY() + 1) {
      next = std::min(target, ImGui::GetScrollMaxY());
      st->SetFloat(target_id, -1);
    }
    ImGui::SetScrollY(next);
  }
  ImGui::EndChild();
}

}  // namespace marrowvane::ui::settings
