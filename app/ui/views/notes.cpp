// Notes forwarded by phones, with their reply box, and the rows of forgotten computers.
#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"
#include "core/identity.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace identity = marrowvane_core::identity;
using marrowvane_core::utf8::trim;

std::optional<std::pair<uint32_t, uint32_t>> png_size(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the first chunk: its length, "IHDR", width and height, big-endian.
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
      std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | uint32_t(png[at + 3]);
  };
  return std::make_pair(be32(16), be32(20));
}

IconVerdict judge_icon(std::span<const uint8_t> png) {
  auto size = png_size(png);
  if (!size) return IconVerdict::NotPng;
  if (size->first == 0 || size->second == 0) return IconVerdict::NotPng;
  if (size->first > 256 || size->second > 256) return IconVerdict::TooBig;
  return IconVerdict::Decode;
}

void notes_list(App& app, const ipc::View& view) {
  const Palette& p = palette();
  const auto& notes = view.status.notes;
  if (notes.empty()) return;
  ImGui::Dummy(ImVec2(2, 0));
  w::same_line();
  w::section_title("From your phone");
  // The open reply box closes when its note is gone.
  if (app.reply.note && std::none_of(notes.begin(), notes.end(), [&](const ipc::Note& n) {
        return n.from == app.reply.note->first && n.key == app.reply.note->second;
      })) {
    app.reply = NoteReply{};
  }
  for (size_t i = 0; i < notes.size(); ++i) {
    const ipc::Note& n = notes[i];
    if (i > 0) w::dot();
    ImGui::PushID(static_cast<int>(i));
    w::semibold(trim(n.title).empty() ? n.app : fmt::format("{} · {}", n.app, n.title), p.text);
    if (!trim(n.body).empty()) w::small_label(n.body, p.text);
    w::small_label(n.when_ms == 0 ? n.phone : fmt::format("{} · {}", n.phone, w::ago(n.when_ms, app.now_ms)),
                   p.text_secondary);
    bool open = app.reply.note && app.reply.note->first == n.from && app.reply.note->second == n.key;
    if (n.can_reply) {
      if (w::button(open ? "Cancel" : "Reply", true)) {
        if (open) {
          app.reply.note.reset();
        } else {
          app.reply = NoteReply{std::make_pair(n.from, n.key), ""};
        }
      }
      w::same_line();
    }
    if (w::button("Dismiss", true)) app.notices.dismiss_note = std::make_pair(n.from, n.key);
    if (open && app.reply.note) {
      char buffer[4096];
      size_t len = std::min(app.reply.text.size(), sizeof(buffer) - 1);
      std::copy_n(app.reply.text.data(), len, buffer);
      buffer[len] = 0;
      ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - 70));
      ImGui::InputTextWithHint("##reply", "Reply", buffer, sizeof(buffer));
      app.reply.text = buffer;
      w::record_shape("input", "reply box", Rect{ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y,
                                             ImGui::GetItemRectMax().x, ImGui::GetItemRectMax().y},
                      p.inset);
      bool send = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
      w::same_line();
      if (w::button("Send", false, true)) send = true;
      if (send && !trim(app.reply.text).empty()) {
        app.notices.reply = ipc::Request::ReplyToNote{.from = n.from, .key = n.key, .text = app.reply.text};
        app.reply = NoteReply{};
      }
    }
    ImGui::PopID();
  }
}

std::pair<std::string, std::string> forgotten_details(const marrowvane_core::config::ForgottenRow& entry,
                                                      const ipc::View& view, uint64_t now_ms) {
  std::string short_id(identity::short_(entry.id));
  std::string first = trim(entry.name).empty() ? fmt::format("Key {}", short_id)
                                               : fmt::format("{} · key {}", entry.name, short_id);
  std::string when = w::ago(entry.forgotten_at, now_ms);
  std::string second;
  if (entry.here) {
    second = fmt::format("Forgotten on this computer only, {}", when);
  } else if (!entry.by) {
    second = fmt::format("Forgotten everywhere from this computer, {}", when);
  } else if (entry.by->empty()) {
    second = fmt::format("Forgotten everywhere, {}", when);
  } else {
    const std::string& x = *entry.by;
    std::string name;
    auto take = [&](const auto& table) {
      if (!name.empty()) return;
      auto it = table.find(x);
      if (it != table.end() && !trim(it->second.name).empty()) name = it->second.name;
    };
    // The first table that holds the computer decides, even with a blank name there.
    bool found = false;
    auto holds = [&](const auto& table) {
      if (found) return;
      if (table.count(x)) {
        found = true;
        take(table);
      }
    };
    holds(view.engine.peers);
    holds(view.engine.known);
    holds(view.config.paired);
    holds(view.config.forgotten_notes);
    if (name.empty()) name = fmt::format("key {}", identity::short_(x));
    if (x == entry.id) name = fmt::format("{} itself", name);
    second = fmt::format("Forgotten everywhere, heard from {}, {}", name, when);
  }
  return {first, second};
}

void forgotten_section(App& app, const ipc::View& view) {
  const Palette& p = palette();
  auto rows = view.config.forgotten_rows();
  if (rows.empty()) return;
  w::section_title("Forgotten computers");
  for (const auto& row : rows) {
    ImGui::PushID(row.id.data(), row.id.data() + row.id.size());
    auto [first, second] = forgotten_details(row, view, app.now_ms);
    ImGui::BeginGroup();
    w::small_label(first, p.text_secondary);
    w::small_label(second, p.text_muted);
    ImGui::EndGroup();
    w::same_line();
    if (w::button("Undo", true)) app.notices.undo = row.id;
    w::hover_text(row.here ? "Stop turning it away here. It can connect again once it asks."
                           : "Stop turning it away here. Your other computers keep it forgotten.");
    ImGui::PopID();
  }
}

}  // namespace marrowvane::ui
