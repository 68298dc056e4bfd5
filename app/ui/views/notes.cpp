// Notes forwarded by phones, with their reply box, and the rows of forgotten computers.
#include <imgui.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/settings/frame.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/png.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace identity = marrowvane_core::identity;
using marrowvane_core::utf8::trim;

// Reads a PNG's width and height from its header without decoding it. It needs at least 24 bytes:
// the 8-byte signature, then the first chunk's 4-byte length and 4-byte type, then two 4-byte
// sides. The chunk's length field is not checked.
std::optional<std::pair<uint32_t, uint32_t>> png_size(std::span<const uint8_t> png) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the first chunk: its length, "IHDR", width and height, big-endian.
  if (png.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), png.begin()) ||
      std::string_view(reinterpret_cast<const char*>(png.data()) + 12, 4) != "IHDR") {
    return std::nullopt;
  }
  // Big-endian: the bytes 00 00 01 00 give 256.
  auto be32 = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | uint32_t(png[at + 3]);
  };
  return std::make_pair(be32(16), be32(20));
}

// A zero side counts as not a PNG, not as too big. The 256 limit is inclusive: 256x256 gets
// Decode, 257x1 gets TooBig.
IconVerdict judge_icon(std::span<const uint8_t> png) {
  auto size = png_size(png);
  if (!size) return IconVerdict::NotPng;
  if (size->first == 0 || size->second == 0) return IconVerdict::NotPng;
  if (size->first > 256 || size->second > 256) return IconVerdict::TooBig;
  return IconVerdict::Decode;
}

namespace {

// Log target for every warning this file writes.
constexpr std::string_view kNotesTarget = "marrowvane::ui::computers";
// Side limit handed to the decoder. judge_icon checks the same 256 as its own literal.
constexpr uint32_t kMaxIconSide = 256;

// The texture of a note's icon, made the first time its bytes are there; none while they are
// not, or for an icon that cannot be drawn (said once in the log, then remembered).
std::optional<NoteIcon> icon_texture(NoteIcons& icons, const std::string& key) {
  // A remembered nullopt is a hit as well, so an icon that failed is neither retried nor warned
  // about again.
  if (auto it = icons.cache.find(key); it != icons.cache.end()) return it->second;
  // Without a byte source or an uploader nothing is cached, so the lookup runs again on the next
  // frame.
  if (!icons.bytes || !icons.upload) return std::nullopt;
  auto bytes = icons.bytes(key);
  // Bytes not there yet are not cached either, so every frame asks again until they arrive.
  if (!bytes) return std::nullopt;
  const std::span<const uint8_t> png(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  // The header is read before anything is decoded, so a huge picture is never unpacked.
  switch (judge_icon(png)) {
    case IconVerdict::NotPng:
      marrowvane_core::log::warn(kNotesTarget, "an app icon would not decode: {}", "not a PNG with pixels");
      icons.cache.emplace(key, std::nullopt);
      return std::nullopt;
    case IconVerdict::TooBig: {
      // TooBig only comes after png_size succeeded, so the size is present here.
      auto size = png_size(png);
      marrowvane_core::log::warn(kNotesTarget, "an app icon of {}x{} is too big to draw", size->first, size->second);
      icons.cache.emplace(key, std::nullopt);
      return std::nullopt;
    }
    case IconVerdict::Decode:
      break;
  }
  auto decoded = marrowvane_core::png::decode_rgba(png, kMaxIconSide);
  if (!decoded) {
    marrowvane_core::log::warn(kNotesTarget, "an app icon would not decode: {}", decoded.error().chain());
    icons.cache.emplace(key, std::nullopt);
    return std::nullopt;
  }
  // The texture is named by the icon key, so different icons get different names.
  auto texture = icons.upload(fmt::format("note-icon-{}", key), decoded->pixels, decoded->width, decoded->height);
  std::optional<NoteIcon> icon;
  // A failed upload is cached as nullopt like a failed decode, so it is not tried again.
  if (texture) icon = NoteIcon{*texture, decoded->width, decoded->height};
  icons.cache.emplace(key, icon);
  return icon;
}

// Drops every cache entry whose key no note names. A real texture is released first, if a releaser
// is set; a remembered failure is simply erased. Each entry scans all notes.
void prune_icons(NoteIcons& icons, const std::vector<ipc::Note>& notes) {
  std::erase_if(icons.cache, [&](const auto& entry) {
    const bool named = std::any_of(notes.begin(), notes.end(), [&](const ipc::Note& n) { return n.icon == entry.first; });
    if (!named && entry.second && icons.release) icons.release(entry.second->texture);
    return !named;
  });
}

// One note: icon and heading, text, where and when, its buttons and its reply box.
void note_entry(App& app, const ipc::Note& n) {
  const Palette& p = palette();
  // A blank or whitespace title leaves the app alone: app "Mail" with title " " gives "Mail".
  const std::string heading = trim(n.title).empty() ? n.app : fmt::format("{} · {}", n.app, n.title);
  std::optional<NoteIcon> icon;
  if (n.icon) icon = icon_texture(app.note_icons, *n.icon);
  if (icon) {
    // Fitted into its square in its own shape, centred: a wide icon is not stretched tall.
    constexpr float kSide = 18;
    // The max with 1 keeps a zero-sized icon from dividing by zero. A 36x18 icon gets scale 0.5
    // and is drawn 18x9, inset 4.5 from the top.
    const float scale = kSide / std::max({1.0f, float(icon->width), float(icon->height)});
    const ImVec2 size(float(icon->width) * scale, float(icon->height) * scale);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the whole square in the layout, so the heading on the same line starts after it
    // whatever the icon's shape.
    ImGui::Dummy(ImVec2(kSide, kSide));
    const ImVec2 a(at.x + (kSide - size.x) / 2, at.y + (kSide - size.y) / 2), b(a.x + size.x, a.y + size.y);
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(icon->texture), a, b);
    w::record_shape("icon", *n.icon, Rect{a.x, a.y, b.x, b.y}, p.text);
    w::same_line();
  }
  w::semibold(heading, p.text);
  if (!trim(n.body).empty()) w::small_label(n.body, p.text);
  // A zero time means none is known, so only the phone is shown.
  w::small_label(n.when_ms == 0 ? n.phone : fmt::format("{} · {}", n.phone, w::ago(n.when_ms, app.now_ms)),
                 p.text_secondary);
  // The single reply box belongs to this note only when both sender and key match.
  bool open = app.reply.note && app.reply.note->first == n.from && app.reply.note->second == n.key;
  if (n.can_reply) {
    if (w::button(open ? "Cancel" : "Reply", true)) {
      if (open) {
        app.reply.note.reset();
      } else {
        // Opening a reply here replaces any other note's reply state, dropping its draft.
        app.reply = NoteReply{std::make_pair(n.from, n.key), ""};
      }
    }
    w::same_line();
  }
  // Only recorded in the notice slots; send_notice_slots turns it into a request.
  if (w::button("Dismiss", true)) app.notices.dismiss_note = std::make_pair(n.from, n.key);
  if (open && app.reply.note) {
    // The draft is copied into a fixed buffer every frame, so text past 4095 bytes is cut off.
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
    // Pressing Enter as the field loses focus counts as Send.
    bool send = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    w::same_line();
    if (w::button("Send", false, true)) send = true;
    // Blank drafts are not sent. Sending clears the reply state, which closes the box on the next
    // frame.
    if (send && !trim(app.reply.text).empty()) {
      app.notices.reply = ipc::Request::ReplyToNote{.from = n.from, .key = n.key, .text = app.reply.text};
      app.reply = NoteReply{};
    }
  }
}

}  // namespace

void notes_list(App& app, const ipc::View& view) {
  const auto& notes = view.status.notes;
  // Icons no note names any more go, with their textures, whether or not any note is left.
  prune_icons(app.note_icons, notes);
  // Pruning runs before this return, so icon textures are freed even once the list is empty.
  if (notes.empty()) return;
  // The open reply box closes when its note is gone.
  if (app.reply.note && std::none_of(notes.begin(), notes.end(), [&](const ipc::Note& n) {
        return n.from == app.reply.note->first && n.key == app.reply.note->second;
      })) {
    // Clears the draft along with the note it answered.
    app.reply = NoteReply{};
  }
  ImGui::Dummy(ImVec2(0, 16));
  ImGui::Dummy(ImVec2(2, 0));
  w::same_line();
  w::section_title("From your phone");
  // The newest note first, all in one card.
  settings::card([&] {
    // Counts down from the last index. The separator dot goes before every entry except the first
    // one drawn.
    for (size_t i = notes.size(); i-- > 0;) {
      if (i + 1 < notes.size()) w::dot();
      // Index IDs keep the identically labelled buttons of different notes apart.
      ImGui::PushID(static_cast<int>(i));
      note_entry(app, notes[i]);
      ImGui::PopID();
    }
  });
}

// Builds two lines for a forgotten computer. First line: its name and short key, or "Key …" when
// the name is blank. Second line: how it was forgotten. `here` means only locally. No `by` means
// everywhere, from this computer. An empty `by` means everywhere with no one named. Otherwise the
// forgetter's name is looked up.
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
    // Sets the name only while none is set yet, and only from a non-blank entry.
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
    // The tables are checked in this order: live peers, known computers, paired, then forgotten.
    holds(view.engine.peers);
    holds(view.engine.known);
    holds(view.config.paired);
    holds(view.config.forgotten_notes);
    // When no table gives a name, the forgetter is shown by its short key.
    if (name.empty()) name = fmt::format("key {}", identity::short_(x));
    // A computer that forgot itself is named with "itself" added, such as "key abc itself".
    if (x == entry.id) name = fmt::format("{} itself", name);
    second = fmt::format("Forgotten everywhere, heard from {}, {}", name, when);
  }
  return {first, second};
}

}  // namespace marrowvane::ui
