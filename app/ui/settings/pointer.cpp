// "Pointer", "Clipboard" and "Clipboard history".
#include <imgui.h>

#include <cmath>

#include <fmt/format.h>

#include "app/ui/clipboard_pause.h"
#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/views/app.h"
#include "app/ui/widgets.h"
#include "core/geometry/rect.h"

namespace marrowvane::ui::settings {

namespace w = widgets;
namespace geo = marrowvane_core::geometry;

namespace {

// Draws a slider for a double setting reached through a member pointer, so one helper serves every
// double key of Config. The slider shows the frame's working copy. When setting_slider_row yields
// a value, it is written back only through change_config. The lambda holds copies of the key and
// value, not references into this frame.
void f64_slider(Section& s, const SliderSpec& spec, double Config::*key) {
  if (auto n = setting_slider_row(s.state, spec, s.copy.*key)) {
    double v = *n;
    s.link.change_config([key, v](Config& c) { c.*key = v; });
  }
}

// Works like f64_slider for whole-number keys. The slider works in doubles, so the stored value is
// widened for display. The result has its fraction cut by std::trunc and is converted through
// geo::saturate, so 249.7 becomes 249.
void u64_slider(Section& s, const SliderSpec& spec, uint64_t Config::*key) {
  if (auto n = setting_slider_row(s.state, spec, static_cast<double>(s.copy.*key))) {
    uint64_t v = geo::saturate<uint64_t>(std::trunc(*n));
    s.link.change_config([key, v](Config& c) { c.*key = v; });
  }
}

// Slider specifications for the sections below. kLargest is used by the clipboard section and the
// rest by the pointer section.
constexpr SliderSpec kScrollY{"Scroll speed", 0.1, 10, true, 0, "×"};
constexpr SliderSpec kScrollX{"Sideways", 0.1, 10, true, 0, "×"};
constexpr SliderSpec kSpeed{"Pointer speed", 0.25, 3, false, 0.05, "×"};
constexpr SliderSpec kResistance{"Edge resistance", 0, 300, false, 10, " px"};
constexpr SliderSpec kDelay{"Wait at the edge", 0, 1000, false, 50, " ms"};
constexpr SliderSpec kDoubleTap{"Or touch it twice", 0, 1000, false, 50, " ms"};
constexpr SliderSpec kCorner{"Corner size", 8, 200, false, 4, " px"};
constexpr SliderSpec kDim{"Dim the screens here", 0, 90, false, 5, " %"};
constexpr SliderSpec kLargest{"Largest item", 1, 512, true, 1, " MB"};

}  // namespace

// Draws the pointer settings from top to bottom. Each row reads this frame's copy and writes one
// key through the link. Nothing here changes the copy itself, so a change shows on a later frame.
void pointer_section(Section& s) {
  switch_row(s, "Swap scroll direction across platforms",
             "Applies when a Mac is driving a PC, or a PC a Mac. macOS scrolls naturally out of the box and Windows "
             "does not, so the wheel would otherwise feel backwards over there.",
             &Config::swap_scroll_direction);
  switch_row(s, "Turn the wheel round",
             "Up becomes down on every other computer, whoever it is. For a wheel that feels wrong over there and "
             "right here.",
             &Config::scroll_invert_y);
  switch_row(s, "Turn sideways scrolling round", "", &Config::scroll_invert_x);
  f64_slider(s, kScrollY, &Config::scroll_scale_y);
  f64_slider(s, kScrollX, &Config::scroll_scale_x);
  w::hint("How far one notch of the wheel scrolls on another computer, compared with here.");
  space(8);
  switch_row(s, "Hide this cursor while away", "Hides the local pointer while it is on another computer.",
             &Config::hide_cursor);
  space(8);
  f64_slider(s, kSpeed, &Config::pointer_speed);
  w::hint("How fast the pointer moves once it is on another computer.");
  space(6);
  f64_slider(s, kResistance, &Config::edge_resistance);
  w::hint("How far to push against the edge before crossing over. 0 crosses immediately.");
  space(6);
  u64_slider(s, kDelay, &Config::switch_delay_ms);
  w::hint("How long the pointer has to stay against the edge before it crosses. 0 crosses as soon as it gets there.");
  space(6);
  u64_slider(s, kDoubleTap, &Config::switch_double_tap_ms);
  w::hint("Touch the edge, come away, and touch it again within this long to cross at once. 0 turns it off; with "
          "both set, either one crosses.");
  space(10);
  w::hint("Corners the pointer never crosses from, however hard it is pushed there. The hot corners on a Mac, the "
          "Start button and the clock on a PC.");
  space(8);
  // Each corner is one bit of dead_corners, so any mix of the four fits in one byte.
  static constexpr std::pair<const char*, uint8_t> kCorners[] = {
      {"Top left", 1}, {"Top right", 2}, {"Bottom left", 4}, {"Bottom right", 8}};
  for (const auto& [label, bit] : kCorners) {
    // on starts as the bit's state in the working copy.
    bool on = (s.copy.dead_corners & bit) != 0;
    // A structured binding cannot be captured by a lambda before C++20, so the bit is first copied
    // into a plain variable.
    const uint8_t b = bit;
    if (toggle_row(label, "", on)) {
      // Writes whatever on holds once toggle_row returns. Set ORs the bit in and clear ANDs with
      // its complement. For example, 6 (top right and bottom left) with b = 2 clears to 4, leaving
      // bottom left on.
      s.link.change_config([b, on](Config& c) { c.dead_corners = on ? (c.dead_corners | b) : (c.dead_corners & ~b); });
    }
  }
  // 0x0F is the four corner bits together, so the size slider appears only while at least one
  // corner is dead.
  if (s.copy.dead_corners & 0x0F) {
    f64_slider(s, kCorner, &Config::dead_corner_px);
    w::hint("How far a dead corner reaches along each edge. It is measured on the screen the pointer is on, so the "
            "seam where two of your monitors meet is not a corner.");
  }
  space(10);
  w::hint("A drag never crosses: while a mouse button is down the edge is a wall, so a window being moved or a file "
          "on its way to a folder stays on the computer it started on.");
  space(6);
  w::hint("Scroll Lock, while the pointer is on another computer, keeps it there until you press it again -- for a "
          "game or a remote desktop that puts the cursor back in the middle of its window. Ctrl+Alt+Escape always "
          "brings it home.");
  space(8);
  switch_row(s, "Send mouse motion while locked",
             "While Scroll Lock holds the pointer on a computer, that computer is told how far the mouse moved rather "
             "than where the pointer is. A game that puts the cursor back in the middle of its window every frame "
             "reads the motion and plays; told places instead, its view lurches. Unlocking puts the pointer in the "
             "middle of that screen.",
             &Config::relative_mouse);
  space(10);
  // Shown in per cent, stored as a fraction.
  if (auto n = setting_slider_row(s.state, kDim, s.copy.dim_inactive * 100)) {
    // For example, a stored 0.35 shows as 35 and a chosen 45 is stored as 0.45. The division
    // happens before the capture, so the closure carries the fraction.
    double v = *n / 100;
    s.link.change_config([v](Config& c) { c.dim_inactive = v; });
  }
  w::hint("How far to darken this computer's screens while the pointer is on another one and nobody is driving this "
          "one, so that a glance says where the typing will land. 0 turns it off. Whatever is watching one of these "
          "screens from another computer sees it undimmed.");
  space(8);
  switch_row(s, "Push at an edge to pair what is beyond it",
             "Push the pointer hard at an edge of your desk with nothing beyond it, and an unpaired computer on this "
             "network is asked to let you in -- and takes its place against the edge you pushed. That computer still "
             "asks its own owner first. Any row's Not this one takes a computer off the offer for good.",
             &Config::nudge);
}

// Draws the clipboard switches. While sharing is off in the working copy, only the main switch is
// drawn and the section returns.
void clipboard_section(Section& s) {
  const bool sharing = s.copy.share_clipboard;
  switch_row(s, "Share clipboard",
             "What you copy on one computer is ready to paste on the next. Formatted text -- a table, a heading, a "
             "link -- keeps its formatting.",
             &Config::share_clipboard);
  if (!sharing) return;
  space(4);
  // The pause control sends its requests through this section's link. The lambda captures s by
  // reference and is used during this call.
  clipboard_pause(s.view, s.app.now_ms, [&](ipc::Request r) { s.link.send(std::move(r)); });
  space(4);
  switch_row(s, "Include images",
             "Text arrives instantly; an image goes when the pointer moves to the other computer or when you send "
             "the clipboard, and replaces the text when it lands.",
             &Config::share_clipboard_images);
  switch_row(s, "Include files",
             "Copied files go when the pointer moves to the other computer or when you send the clipboard, and are "
             "ready to paste once the last one has arrived.",
             &Config::share_clipboard_files);
  space(8);
  // Stored as a whole number of megabytes through u64_slider.
  u64_slider(s, kLargest, &Config::max_clipboard_mb);
  w::hint("Clipboard content larger than this is not accepted from other computers.");
}

namespace {

// Maps one history entry to its status line and colour. The wording depends on direction: a
// finished outgoing entry reads "Sent" and a finished incoming one "On the clipboard, ready to
// paste". Failed and skipped entries carry the reason from e.state.why.
std::pair<std::string, Rgba> state_line(const ipc::ClipEntry& e) {
  const Palette& p = palette();
  const bool out = e.direction == ipc::ClipDirection::out;
  switch (e.state.kind) {
    case ipc::TransferState::Kind::offered:
      return {fmt::format("Offered; {} has not asked for it. It asks only for what it can take, and its own list "
                          "says why not.",
                          e.peer_name),
              p.text_secondary};
    case ipc::TransferState::Kind::moving:
      return {out ? "Sending…" : "Receiving…", p.info};
    case ipc::TransferState::Kind::done:
      return {out ? "Sent" : "On the clipboard, ready to paste", p.success};
    case ipc::TransferState::Kind::failed:
      return {fmt::format("Failed: {}", e.state.why), p.danger};
    case ipc::TransferState::Kind::skipped:
      return {(out ? "Not sent: " : "Not taken: ") + e.state.why, p.warning};
  }
  // Reached only for a kind value outside the five handled above, which gets an empty line.
  return {"", p.text_secondary};
}

// Draws one history entry as up to three lines: the title and peer, an optional detail, and the
// state line. The age and an optional Copy button sit right-aligned on the first line. A pressed
// Copy stores the entry's id in copy, which the page reads after its sections.
void clip_entry(const ipc::ClipEntry& e, uint64_t now_ms, std::optional<uint64_t>& copy) {
  const Palette& p = palette();
  // Folds the 64-bit id into an int for ImGui by XORing the high half into the low half. For
  // example, 0x100000002 gives 3, so ids that differ only in the high half still differ.
  ImGui::PushID(static_cast<int>(e.id ^ (e.id >> 32)));
  float avail = ImGui::GetContentRegionAvail().x;
  ImVec2 at = ImGui::GetCursorScreenPos();
  w::semibold(e.what, p.text);
  w::same_line();
  w::small_label((e.direction == ipc::ClipDirection::out ? "to " : "from ") + e.peer_name, p.text_secondary);
  // Where the next line would start if nothing were drawn to the right of this one.
  ImVec2 next = ImGui::GetCursorScreenPos();
  std::string when = w::ago(e.when_ms, now_ms);
  push_face(Face::Small);
  float when_w = ImGui::CalcTextSize(when.c_str()).x;
  // Measured in the small face that the label and button use. The 18 is the button's width beyond
  // its text, the same figure small_button_width uses.
  float copy_w = ImGui::CalcTextSize("Copy").x + 18;
  pop_face();
  // Left edge of the age text, so that it ends flush with the content region. The Copy button goes
  // a further copy_w plus 6 to its left.
  float x = at.x + avail - when_w;
  if (e.can_copy) {
    ImGui::SetCursorScreenPos(ImVec2(x - copy_w - 6, at.y));
    if (w::button("Copy", true)) copy = e.id;
    w::hover_text("Put this back on the clipboard, ready to paste here or on the next computer");
  }
  ImGui::SetCursorScreenPos(ImVec2(x, at.y + 2));
  w::small_label(when, p.text_muted);
  // Returns to the left edge below whichever is lower, the first line or the Copy button, so the
  // next line clears both.
  ImGui::SetCursorScreenPos(ImVec2(next.x, std::max(next.y, ImGui::GetCursorScreenPos().y)));
  if (!e.detail.empty()) w::small_label(e.detail, p.text_secondary);
  auto [text, colour] = state_line(e);
  w::small_label(text, colour);
  ImGui::PopID();
}

}  // namespace

// Draws a status line, then the entries newest first, then the Show all/Show fewer and Clear
// buttons. Clear only sets slots.clear_history for the page to act on.
void clip_history_section(Section& s, PageSlots& slots) {
  const Palette& p = palette();
  const auto& st = s.view.status;
  if (s.copy.share_clipboard) {
    // Counts as paused only while three things hold: a deadline is set, sharing is on in the
    // current view's config, and now is still before that deadline. A passed deadline falls
    // through to the other branch.
    bool paused = st.clipboard_paused_until && s.view.config.share_clipboard && s.app.now_ms < *st.clipboard_paused_until;
    if (paused) {
      clipboard_pause(s.view, s.app.now_ms, [&](ipc::Request r) { s.link.send(std::move(r)); });
      space(6);
    } else {
      std::string kinds;
      if (!s.copy.share_clipboard_images) kinds = "images";
      // Builds the kinds left out. Both off gives "images and files", shown as "Images and files
      // are not shared…". Only images off gives "images".
      if (!s.copy.share_clipboard_files) kinds += kinds.empty() ? "files" : " and files";
      if (!kinds.empty()) {
        w::small_label(fmt::format("{} are not shared from or to this computer.", w::capitalize(kinds)), p.warning);
        space(6);
      }
    }
  } else {
    w::small_label("Clipboard sharing is off on this computer, so nothing is sent or taken.", p.warning);
    space(6);
  }
  const auto& list = st.clip_history;
  if (list.empty()) {
    w::hint("Nothing has been copied between this computer and another yet. Each copy that goes to another computer, "
            "or comes from one, is listed here with what became of it.");
    return;
  }
  bool& all = s.state.clip_history_show_all;
  // Shows at most 12 entries unless show-all is set. For example, 30 entries collapsed show 12,
  // and 5 entries show 5. The flag lives in PageState, so it lasts beyond the frame.
  const size_t n = all || list.size() < 12 ? list.size() : 12;
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      space(4);
      // A line across the card only: the toolkit's separator runs to the window's edges.
      ImVec2 a = ImGui::GetCursorScreenPos();
      // Right end of the content region, so the line spans the card from the cursor.
      const float right = a.x + ImGui::GetContentRegionAvail().x;
      const Rgba line = palette().border;
      // Alpha is forced to 255 whatever the border colour carries.
      ImGui::GetWindowDrawList()->AddLine(a, ImVec2(right, a.y), IM_COL32(line.r, line.g, line.b, 255));
      // A one-pixel-high item moves the cursor below the drawn line, which by itself takes no
      // layout space.
      ImGui::Dummy(ImVec2(0, 1));
      space(2);
    }
    // The list is stored oldest first, so indexing from the end puts the newest at the top. With
    // 30 entries, i = 0 draws list[29].
    clip_entry(list[list.size() - 1 - i], s.app.now_ms, slots.copy_entry);
  }
  space(8);
  // With exactly 12 entries, all of them show and no toggle button is drawn.
  if (list.size() > 12) {
    if (w::button(all ? std::string("Show fewer") : fmt::format("Show all {}", list.size()), true)) all = !all;
    w::same_line();
  }
  if (w::button("Clear", true)) slots.clear_history = true;
  w::hint("Kept only while Marrowvane runs, and never written down. Copy puts an entry back on the clipboard while "
          "what it carried is still kept -- the newest 64 MB of it; files are put back from where they are, if they "
          "are still there. A copy marked private by a password manager is listed without its text and cannot be "
          "put back. When a copy does not arrive, the same list on the other computer says what happened at its end.");
}

}  // namespace marrowvane::ui::settings
