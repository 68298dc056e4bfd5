// The header row: the status chips at the left, the page buttons and the sharing switch at the
// right end.
#include "app/ui/views/header.h"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/texts/ring.h"
#include "app/tray/model.h"
#include "app/ui/core_link.h"
#include "app/ui/look.h"
#include "app/ui/texts.h"
#include "app/ui/widgets.h"
#include "core/identity.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace fs = std::filesystem;

// The connected peer's record wins over the last known one, and a name that trims to nothing
// counts as absent, so a peer whose name is only spaces falls through to its known record. The
// chosen name is then passed through w::told_apart with the rows and this computer's name.
std::string name_of(const ipc::View& view, const std::string& id) {
  auto blank = [](std::string_view s) { return marrowvane_core::utf8::trim(s).empty(); };
  std::string name;
  if (auto it = view.engine.peers.find(id); it != view.engine.peers.end() && !blank(it->second.name)) {
    name = it->second.name;
  } else if (auto known = view.engine.known.find(id); known != view.engine.known.end() && !blank(known->second.name)) {
    // A computer that is not connected (one being woken, say) is still known by its last name.
    name = known->second.name;
  } else {
    // This fallback is returned as is, without going through w::told_apart.
    return "another computer";
  }
  return w::told_apart(view.rows, id, name, view.engine.local.name);
}

// No id is dropped, so the same computer can appear up to four times: as this computer, as a peer,
// as a known record and as a row, each with the name that source gives.
std::vector<marrowvane_core::device::Named> named_computers(const ipc::View& view) {
  std::vector<marrowvane_core::device::Named> out{{view.engine.local.id, view.engine.local.name}};
  for (const auto& [id, info] : view.engine.peers) out.push_back({id, info.name});
  for (const auto& [id, info] : view.engine.known) out.push_back({id, info.name});
  for (const auto& row : view.rows) out.push_back({row.id, row.name});
  return out;
}

// The order of the pushes below is the chips' order from left to right.
std::vector<HeaderChip> header_chips(const ipc::View& view, uint64_t now_ms) {
  const Palette& p = palette();
  const auto& s = view.status;
  std::vector<HeaderChip> out;
  if (auto line = tray::pointer_line(view)) out.push_back({line->first, line->second, HeaderChip::Click::None, {}});
  if (s.clipboard) out.push_back({*s.clipboard, p.text_secondary, HeaderChip::Click::Clipboard, "Clipboard history"});
  // Shown only while clipboard sharing is on and the pause has not ended: with paused_until 1000
  // the chip shows at now 999 and is gone at now 1000.
  if (s.clipboard_paused_until && view.config.share_clipboard && now_ms < *s.clipboard_paused_until) {
    out.push_back({fmt::format("Clipboard paused until {}", clock_time_of(*s.clipboard_paused_until)), p.warning,
                   HeaderChip::Click::Clipboard, "Nothing is sent from here or taken here until then"});
  }
  if (s.unsaved) out.push_back({s.unsaved->line, p.warning, HeaderChip::Click::Files, "Show them"});
  // Names are kept unique in first-seen order, and every mirrored peer missing from the peers maps
  // to the same "a device", so three unknown peers give one "a device".
  if (!s.mirroring.empty()) {
    std::vector<std::string> names;
    for (const auto& m : s.mirroring) {
      auto it = view.engine.peers.find(m.peer);
      std::string name = it != view.engine.peers.end()
                             ? w::told_apart(view.rows, m.peer, it->second.name, view.engine.local.name)
                             : "a device";
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    out.push_back({fmt::format("Screen shared with {}{}{}", fmt::join(names, ", "),
                               s.mirroring_relayed.empty() ? "" : " · through the meeting point",
                               s.curtain.empty() ? "" : " · blacked out here"),
                   p.info, HeaderChip::Click::None, {}});
  } else if (!s.curtain.empty()) {
    out.push_back({fmt::format("Screens blacked out for {}", fmt::join(s.curtain, ", ")), p.info,
                   HeaderChip::Click::None, {}});
  }
  if (s.rung_by) {
    out.push_back({texts::looking_for_this_computer(*s.rung_by), p.info, HeaderChip::Click::None, {}});
  }
  if (s.secure_input_here) {
    out.push_back({fmt::format("Keyboard held by {}", *s.secure_input_here), p.warning, HeaderChip::Click::None, {}});
  }
  if (s.desk_note) out.push_back({*s.desk_note, p.warning, HeaderChip::Click::None, {}});
  if (s.routing) {
    std::string name = name_of(view, s.routing->via);
    auto peer = view.engine.peers.find(s.routing->via);
    // The checks go in order: an error wins over "not connected", which wins over "stopped
    // sharing". A via that is connected but missing from the peers skips the sharing check and
    // reads as working.
    if (s.routing->error) {
      out.push_back({fmt::format("Internet through {} is not working", name), p.danger, HeaderChip::Click::None, {}});
    } else if (s.connected.find(s.routing->via) == s.connected.end()) {
      out.push_back({fmt::format("Internet through {}, which is not connected", name), p.warning,
                     HeaderChip::Click::None, {}});
    } else if (peer != view.engine.peers.end() && !peer->second.shares_internet) {
      out.push_back({fmt::format("{} has stopped sharing its connection", name), p.warning, HeaderChip::Click::None, {}});
    } else {
      out.push_back({fmt::format("Internet through {}", name), p.info, HeaderChip::Click::None, {}});
    }
  }
  if (!s.routing_for.empty()) {
    std::vector<std::string> names;
    // Each entry is named through name_of, with no removal of duplicates.
    for (const auto& entry : s.routing_for) names.push_back(name_of(view, entry.first));
    out.push_back({fmt::format("{} using this internet connection", fmt::join(names, ", ")), p.info,
                   HeaderChip::Click::None, {}});
  }
  return out;
}

// If the folder can't be opened or is empty, the folder itself goes to `open`. Otherwise its first
// entry in the directory iterator's order goes to `reveal`. A hook that is not set does nothing.
void show_received(const fs::path& dir, const HeaderHooks& hooks) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (!ec && it != fs::directory_iterator()) {
    fs::path first = it->path();
    if (hooks.reveal) hooks.reveal(first);
  } else if (hooks.open) {
    hooks.open(dir);
  }
}

void page_buttons(App& app, const ipc::View& view) {
  const Palette& p = palette();
  bool watch_here = app.watched.has_value() && !app.watch_in_own_window;
  Page back = watch_here ? Page::Watch : Page::Layout;
  std::string_view back_tip = watch_here ? "Back to the screen" : "Back to the layout";
  bool on = view.config.enabled;
  // Widths, so that the block ends at the row's right edge.
  push_face(Face::Small);
  float label = ImGui::CalcTextSize(on ? "Sharing" : "Paused").x;
  pop_face();
  // The fixed widths and gaps of the controls, plus the label's measured width and three item
  // spacings, give the block's width. The block is moved to start at right minus width, but never
  // left of where SameLine puts it, so on a narrow row it follows the chips.
  float width = 26 + 2 + 26 + 6 + 32 + 3 + label + 3 * ImGui::GetStyle().ItemSpacing.x;
  // Taken before SameLine, while the cursor is still at the start of a line, so that `right` is
  // the row's right edge.
  float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - width), ImGui::GetCursorScreenPos().y));

  bool settings_active = app.page == Page::Settings || app.page == Page::Connections;
  // Connections counts as a settings page, so on either of them the button leads back rather than
  // to Settings again.
  if (w::glyph_button("⚙", settings_active)) app.page = settings_active ? back : Page::Settings;
  w::hover_text(settings_active ? back_tip : "Settings");
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 2);
  bool map_active = app.page == Page::Map;
  if (w::map_button(map_active)) app.page = map_active ? back : Page::Map;
  w::hover_text(map_active ? back_tip : "Network map");
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 6);
  // A copy, because w::toggle writes the new state into it.
  bool enabled = on;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
  if (w::toggle("Sharing switch", enabled)) {
    // Without a link the change goes out as a SetConfig request carrying both the old and the
    // edited config, and it is sent after the frame from the outbox.
    if (app.settings.link) {
      // The handle's road: its View takes the change at once, as for every other setting.
      app.settings.link->change_config([enabled](marrowvane_core::config::Config& c) { c.enabled = enabled; });
    } else {
      marrowvane_core::config::Config edited = view.config;
      edited.enabled = enabled;
      app.outbox.push_back(ipc::Request::SetConfig{view.config, std::move(edited)});
    }
  }
  ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 3);
  // This uses `on`, read before the toggle, so on the frame of a click the label still shows the
  // previous state.
  w::small_label(on ? "Sharing" : "Paused", on ? p.text : p.text_secondary);
}

void header(App& app, const ipc::View& view, const HeaderHooks& hooks) {
  bool first = true;
  for (const HeaderChip& chip : header_chips(view, app.now_ms)) {
    if (!first) ImGui::SameLine();
    first = false;
    bool clicked = w::chip(chip.text, chip.colour, chip.click != HeaderChip::Click::None);
    if (!chip.hover.empty()) w::hover_text(chip.hover);
    if (chip.click != HeaderChip::Click::None && ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (!clicked) continue;
    if (chip.click == HeaderChip::Click::Clipboard) {
      app.page = Page::Settings;
      app.show_clipboard_section = true;
    } else if (chip.click == HeaderChip::Click::Files && view.status.unsaved) {
      show_received(view.status.unsaved->dir, hooks);
      // Dismissed whether or not anything could be shown.
      app.outbox.push_back(ipc::Request::DismissUnsaved{});
    }
  }
  // With no chips, this reserves a 24-high row so that the SameLine in page_buttons has a line to
  // join.
  if (first) ImGui::Dummy(ImVec2(0, 24));
  page_buttons(app, view);
}

}  // namespace marrowvane::ui
