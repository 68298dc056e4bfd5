/*
 * Draws the computers list and each computer's card, and works out what the layout editor's card
 * offers for a computer. The value functions (row_values, status_lines_of, actions_of,
 * editor_entries) derive colours, texts and actions from a Row and the View without drawing, and
 * the drawing functions render their results. Clicks in the list only fill App's slots or set
 * forget_target for send_slots to act on later, while the editor card sends its Requests through
 * the sink at once. Boxes are drawn with boxed: the body goes first on an upper draw channel, and
 * the box is painted beneath it once its height is known.
 */
#include "app/ui/views/computers.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/adding_texts.h"
#include "app/ui/views/header.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/widgets.h"
#include "core/device.h"
#include "core/geometry/screens.h"
#include "core/history.h"
#include "core/identity.h"
#include "core/update.h"
#include "core/utf8.h"

namespace marrowvane::ui::computers {

namespace w = widgets;
using mc::rows::Row;

namespace {

// Height in points of the small controls: the name line, the dot column and the More button.
constexpr float kControl = 18;

using w::u32;
Rgba with_alpha(Rgba c, uint8_t a) {
  c.a = a;
  return c;
}
const char* end_of(std::string_view s) { return s.data() + s.size(); }

// The face is pushed only for the measurement and popped at once, so the caller's face is
// unchanged.
float text_width(std::string_view text, Face face) {
  push_face(face);
  float wd = ImGui::CalcTextSize(text.data(), end_of(text), false).x;
  pop_face();
  return wd;
}

// A box around `body`: the body is drawn first on the upper layer, then the box is painted
// beneath it once its height is known. The body wraps at the box's inner edge. Returns the
// box's rectangle, which is also the last item.
}  // namespace

namespace {
// How many boxes enclose the one being drawn.
thread_local int g_box_depth = 0;
// One splitter for each depth of boxes, kept with the room its layers grew to: a splitter made
// for each box would allocate and free that room for every card of every frame.
thread_local std::vector<std::unique_ptr<ImDrawListSplitter>> g_splitters;

// Splitters are made on demand up to the depth asked for and kept for the thread's life. A nested
// box needs its own, because its parent's splitter is still split while the child draws.
ImDrawListSplitter& splitter_at(int depth) {
  while (g_splitters.size() <= size_t(depth)) g_splitters.push_back(std::make_unique<ImDrawListSplitter>());
  return *g_splitters[size_t(depth)];
}
}  // namespace

Rect boxed(Margins m, const std::function<void()>& body, const std::function<void(ImDrawList*, ImVec2, ImVec2)>& paint) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The width is at least 1, so an area with no room still gives a valid box.
  float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawListSplitter& split = splitter_at(g_box_depth);
  // Channel 1 takes the body and channel 0 later takes the box; Merge puts 0 beneath 1.
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Both right edges are pulled in to the inner edge while the body draws, so wrapped text and
  // widgets sized to the available width stop at the right margin. They are restored before
  // painting.
  float old_content = window->ContentRegionRect.Max.x, old_work = window->WorkRect.Max.x;
  // Example: with top.x 100, width 300, m.left 11 and m.right 9, the body spans 111 to 391.
  // inner_right is always at least one point past inner_left.
  float inner_left = top.x + m.left, inner_right = std::max(inner_left + 1, top.x + width - m.right);
  window->ContentRegionRect.Max.x = inner_right;
  window->WorkRect.Max.x = inner_right;
  ImVec2 inner(inner_left, top.y + m.top);
  ImGui::SetCursorScreenPos(inner);
  ImGui::BeginGroup();
  // Raising the depth around the body makes a box drawn inside it take the next splitter, and lets
  // state_card tell that a card is nested.
  ++g_box_depth;
  body();
  --g_box_depth;
  ImGui::EndGroup();
  // An empty body still gives a box as tall as its top and bottom margins, since the bottom never
  // rises above the inner top.
  float bottom = std::max(ImGui::GetItemRectMax().y, inner.y) + m.bottom;
  window->ContentRegionRect.Max.x = old_content;
  window->WorkRect.Max.x = old_work;
  split.SetCurrentChannel(dl, 0);
  ImVec2 b(top.x + width, bottom);
  paint(dl, top, b);
  split.Merge(dl);
  // The cursor goes back to the top, and one Dummy the size of the box becomes the last item, so
  // callers read the box through GetItemRect.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(width, bottom - top.y));
  return Rect{top.x, top.y, b.x, b.y};
}

namespace {

using w::space;

// The points of a circle of N segments on a unit radius, as the toolkit places them for a filled
// circle of that many segments: it works out a sine and a cosine for every point of every circle
// it fills, and the cards fill four of them each.
template <int N>
const std::array<ImVec2, N>& circle_points() {
  // Computed once for each N, on first use. The angles run from 0 to a_max in N points, so the
  // first and last do not coincide; N 8 gives steps of 45 degrees, from 0 to 315.
  static const std::array<ImVec2, N> points = [] {
    std::array<ImVec2, N> out{};
    const float a_max = (IM_PI * 2.0f) * (float(N) - 1.0f) / float(N);
    for (int i = 0; i < N; ++i) {
      const float a = (float(i) / float(N - 1)) * a_max;
      out[size_t(i)] = ImVec2(ImCos(a), ImSin(a));
    }
    return out;
  }();
  return points;
}

}  // namespace

template <int N>
void filled_circle(ImDrawList* dl, ImVec2 centre, float radius, uint32_t colour) {
  static_assert(N >= 3);
  // A fully transparent colour or a radius of zero or less draws nothing and leaves no path open.
  if ((colour & IM_COL32_A_MASK) == 0 || radius <= 0) return;
  for (const ImVec2& p : circle_points<N>()) dl->PathLineTo(ImVec2(centre.x + p.x * radius, centre.y + p.y * radius));
  dl->PathFillConvex(colour);
}
// Instantiated for 8 and 12 segments, the two sizes this file draws with.
template void filled_circle<8>(ImDrawList*, ImVec2, float, uint32_t);
template void filled_circle<12>(ImDrawList*, ImVec2, float, uint32_t);

namespace {

// The mouse mark of a controlling computer's line: a rounded body and its button split.
void mouse_mark(Rgba colour) {
  // A 10 by 14 item reserves the room; the body outline and its button line are drawn 1 point
  // inside it.
  ImGui::Dummy(ImVec2(10, 14));
  ImVec2 a = ImGui::GetItemRectMin();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRect(ImVec2(a.x + 1, a.y + 1), ImVec2(a.x + 9, a.y + 13), u32(colour), 4, 0, 1.2f);
  dl->AddLine(ImVec2(a.x + 5, a.y + 1.5f), ImVec2(a.x + 5, a.y + 5.5f), u32(colour), 1.2f);
}

std::string short_id(const std::string& id) { return std::string(mc::identity::short_(id)); }

bool in(const auto& map, const std::string& id) { return map.find(id) != map.end(); }

}  // namespace

bool labs_shown(const mc::config::Config& c) {
  // Labs features show when they are asked for, or when any labs setting is already in use, so a
  // computer with one set keeps its controls visible.
  return c.labs || c.share_internet || c.internet_via.has_value() || !c.forwards.empty() || !c.open_ports.empty();
}

// ---- values ----

RowValues row_values(const Row& row, bool pointer_here, bool locked, const std::optional<std::string>& controller,
                     bool can_show_screens) {
  const Palette& p = palette();
  RowValues v;
  v.name_colour = p.text;
  // The first matching state decides: online takes success, nearby takes warning (danger when it
  // refused), and pending takes accent. Any other row also dims its name.
  if (row.online) {
    v.dot_colour = p.success;
  } else if (row.nearby) {
    v.dot_colour = row.refusal ? p.danger : p.warning;
  } else if (row.pending) {
    v.dot_colour = p.accent;
  } else {
    v.name_colour = p.text_secondary;
    v.dot_colour = p.text_muted;
  }
  if (pointer_here) v.pointer_tag = locked ? "Pointer locked here" : "Pointer here";
  if (controller && *controller == row.id) {
    v.extra.push_back({fmt::format("{} is controlling this computer", row.name), p.warning});
  }
  const auto& info = row.info;
  // direct is compared with true here and with false below, so an unknown value gives neither a
  // direct link nor a relayed one.
  bool direct_link = row.online && row.link && row.link->direct == true;
  if (info) {
    v.mirroring = info->mirroring;
    v.takes_screen = info->takes_screen;
    v.no_monitors = info->monitors.empty();
    // A computer counts as extending only over a direct link.
    v.extending = info->extending && direct_link;
  }
  if (row.online && row.link) {
    if (row.link->direct == true) {
      v.route = Route::Direct;
    } else if (info && row.link->direct == false && info->mirrors_relayed) {
      v.route = row.link->cable ? Route::Cable : Route::Relay;
    }
  }
  v.relayed = v.route == Route::Relay || v.route == Route::Cable;
  // Watching needs a mirrored screen or a computer without monitors, screens that can be shown
  // here, and some route to it.
  v.can_watch = (v.mirroring || v.no_monitors) && can_show_screens && v.route != Route::None;
  if (info) {
    // Screens come from the monitors, or from the shared screens when there are no monitors. They
    // are numbered from 0 in list order, with negative sizes clamped to 0.
    const auto& list = info->monitors.empty() ? info->shared_screens : info->monitors;
    for (size_t i = 0; i < list.size(); ++i) {
      v.screens.push_back({uint32_t(i), uint32_t(std::max(0, list[i].rect.w)), uint32_t(std::max(0, list[i].rect.h))});
    }
  }
  return v;
}

std::vector<std::string> details_lines(const Row& row) {
  std::vector<std::string> out;
  if (row.trust) {
    switch (*row.trust) {
      case mc::rows::Trust::ByHand:
        out.push_back("Let in on this computer");
        break;
      case mc::rows::Trust::ViaAccount:
        out.push_back("Trusted through your account");
        break;
      case mc::rows::Trust::ViaPeer:
        out.push_back("Introduced by another computer");
        break;
    }
  }
  if (row.info && !row.info->app_version.empty()) out.push_back(fmt::format("Marrowvane {}", row.info->app_version));
  // The short key always ends the list, so the list is never empty.
  out.push_back("Key " + short_id(row.id));
  return out;
}

std::pair<std::string, std::string> version_texts(const mc::rows::Skew& skew, std::string_view name) {
  std::pair<std::string, std::string> theirs_old{fmt::format("Update Marrowvane on {} to connect", name),
                                                 "It runs a version this one cannot talk to."};
  std::pair<std::string, std::string> ours_old{
      "Update Marrowvane here to connect",
      "This computer is the older of the two, and Settings offers the newer version once it is out."};
  // Differing ours and theirs values decide first, the lower side being told to update. Otherwise
  // the app versions decide, and equal or unknown versions fall to the text about both.
  if (skew.theirs && *skew.theirs != skew.ours) return *skew.theirs < skew.ours ? theirs_old : ours_old;
  if (skew.their_app) {
    if (mc::update::is_newer(*skew.their_app, skew.our_app)) return theirs_old;
    if (mc::update::is_newer(skew.our_app, *skew.their_app)) return ours_old;
  }
  return {"Update Marrowvane on both to connect", "These two run versions of Marrowvane that cannot talk to each other."};
}

std::string version_hint(const mc::rows::Skew& skew) {
  if (skew.their_app) return w::capitalize(fmt::format("Marrowvane {} there, {} here", *skew.their_app, skew.our_app));
  return w::capitalize(fmt::format("another Marrowvane there, {} here", skew.our_app));
}

// The lines come out in a fixed order: desk state, held keys, a missing layout, an older app, a
// version mismatch, refused input, lost trust, and a refusal.
std::vector<StatusLine> status_lines_of(const Row& row, const ipc::View& view) {
  using K = StatusLine::Kind;
  const Palette& p = palette();
  const auto& s = view.status;
  std::vector<StatusLine> out;
  if (auto it = s.desk_peers.find(row.id); it != s.desk_peers.end()) {
    // Only the lock screen and the rights prompt add a line; other Showing values add none.
    if (it->second == ipc::Showing::lock_screen) {
      out.push_back({K::Desk, fmt::format("{} is locked", row.name), p.warning,
                     "Its lock screen is in front. Keys and clicks from here reach it, so you can sign in, and its "
                     "own user is told you did.",
                     {}});
    } else if (it->second == ipc::Showing::prompt) {
      out.push_back({K::Desk, fmt::format("{} is asking for administrator rights", row.name), p.warning,
                     "A prompt for rights is in front there. Only a Marrowvane running as administrator on that PC "
                     "can answer it from here.",
                     {}});
    }
  }
  if (auto it = s.secure_input_peers.find(row.id); it != s.secure_input_peers.end()) {
    out.push_back({K::KeysHeld, fmt::format("Keys are held by {} on {}", it->second, row.name), p.warning,
                   "That app has the keyboard to itself over there -- a Mac app can ask for it, and a Windows app "
                   "that runs as administrator has it whether it asked or not -- so nothing typed there reaches this "
                   "computer until it lets go.",
                   {}});
  }
  if (row.online) {
    // Only an online computer that the engine knows is checked, and the loop stops at the first
    // missing language, so this adds at most one line.
    if (auto it = view.engine.peers.find(row.id); it != view.engine.peers.end()) {
      // The first of this computer's languages that computer has no layout for.
      for (const auto& tag : view.engine.local.keyboard_languages) {
        if (auto missing = mc::device::missing_language(tag, it->second.keyboard_languages)) {
          out.push_back({K::Layout, fmt::format("Has no {} keyboard layout", mc::device::language_name(*missing)),
                         p.warning,
                         "Keys cross as positions, and that computer's layout puts other letters on them. Add the "
                         "layout there, or type in one both have.",
                         {}});
          break;
        }
      }
    }
  }
  // Needs the info as well, because the line quotes its app version.
  if (row.info && row.older) {
    out.push_back({K::Older, fmt::format("Runs an older Marrowvane, {}", row.info->app_version), p.warning, {}, {}});
  }
  if (row.needs_update) {
    auto [text, hover] = version_texts(*row.needs_update, row.name);
    // The version hint goes in the hint slot and the explanation in the hover text.
    out.push_back({K::Version, text, p.warning, version_hint(*row.needs_update), hover});
  }
  // An ask still waiting adds nothing; only one with a refusal text adds a line.
  if (auto it = s.input_asks.find(row.id); it != s.input_asks.end() && it->second.refused) {
    out.push_back({K::InputRefused, w::capitalize(*it->second.refused), p.warning, {}, {}});
  }
  if (row.dropped_us) {
    out.push_back({K::Dropped, fmt::format("{} no longer trusts this computer", row.name), p.warning,
                   "It was reinstalled, or this computer was taken off its list while this one was off. Pair asks it "
                   "to let this computer back in; Forget takes it off the list here.",
                   {}});
  }
  if (row.refusal) {
    // A refusal made by this computer is prefixed, so the reader can tell which side refused.
    std::string text = row.refusal->by_us ? fmt::format("this computer turned it away: {}", row.refusal->reason)
                                          : row.refusal->reason;
    out.push_back({K::Refused, w::capitalize(text), p.danger, {}, {}});
  }
  return out;
}

// A refused ask never counts as recent.
bool asked_recently(const ipc::View& view, const std::string& id, uint64_t now_ms) {
  auto it = view.status.input_asks.find(id);
  if (it == view.status.input_asks.end() || it->second.refused) return false;
  // The age is clamped at 0 when the clock is behind the ask. An ask counts up to 75 000 ms: asked
  // at 1 000 with now at 76 000 gives 75 000, still recent.
  uint64_t age = now_ms > it->second.asked_ms ? now_ms - it->second.asked_ms : 0;
  return age < 75'001;
}

std::vector<Action> actions_of(const Row& row, const RowValues& v, const ipc::View& view,
                               const std::optional<std::pair<std::string, uint32_t>>& watch_view, uint64_t now_ms) {
  using S = Action::Slot;
  const auto& s = view.status;
  std::vector<Action> out;
  constexpr std::string_view kRelayed = "Through the meeting point: a smaller, slower picture until a direct path is found";
  bool direct_link = row.online && row.link && row.link->direct == true;
  bool extends_directly = v.extending && direct_link;
  if (v.can_watch) {
    // Two or more screens, or a direct link that can extend, need the screens menu; otherwise one
    // button does.
    if (v.screens.size() >= 2 || extends_directly) {
      out.push_back({Action::Kind::WatchMenu, "Watch", v.relayed ? std::string(kRelayed) : "", false, S::None});
    } else if (watch_view && watch_view->first == row.id && watch_view->second == 0) {
      out.push_back({Action::Kind::Button, "Show", "Bring the window this screen is in forward", false, S::Watch});
    } else {
      std::string hover = v.relayed    ? std::string(kRelayed)
                          : v.mirroring ? std::string()
                                        : "Ask for the phone's screen. Its owner agrees on the phone.";
      out.push_back({Action::Kind::Button, "Watch", hover, false, S::Watch});
    }
  }
  bool extend_ready = s.screen_extend.kind == ipc::Readiness::Kind::Ready;
  // Use as a screen needs a computer that takes screens over a direct link, with no monitors or
  // with extending ready here, and with labs shown or the computer already extended. An existing
  // extension or invite shows a note instead of the button.
  if ((v.no_monitors || extend_ready) && v.takes_screen && direct_link &&
      (labs_shown(view.config) || in(s.extended, row.id))) {
    if (in(s.extended, row.id)) {
      out.push_back({Action::Kind::Note, "a screen of this computer's", {}, false, S::None});
    } else if (in(s.extend_invites, row.id)) {
      out.push_back({Action::Kind::Note, "asked to be a screen", {}, false, S::None});
    } else {
      out.push_back({Action::Kind::Button, "Use as a screen",
                     v.no_monitors ? "Make a screen its size and show it there: a second monitor for this computer, "
                                     "drawn on the phone. Nothing to tap there while Marrowvane is open on it; a "
                                     "notification when it is not."
                                   : "Make a screen its size and show it there, full screen: a second monitor for this "
                                     "computer. It opens by itself, with nothing to answer on that computer.",
                     false, S::UseAsScreen});
    }
  }
  if (v.no_monitors && row.online) {
    bool takes_input = false;
    if (auto it = view.engine.peers.find(row.id); it != view.engine.peers.end()) {
      const auto& d = it->second;
      // The engine's live record decides. A computer missing from it counts as not taking input,
      // so the ask is offered.
      takes_input = !d.monitors.empty() || !mc::geometry::layout_screens(d).empty() || d.accepts_input;
    }
    if (!takes_input) {
      if (asked_recently(view, row.id, now_ms)) {
        out.push_back({Action::Kind::Note, "Asked on the phone", {}, false, S::None});
      } else {
        out.push_back({Action::Kind::Button, "Mouse & keyboard",
                       "Ask the phone to let this computer's mouse and keyboard work on it. Its owner turns that on in "
                       "Marrowvane on the phone, with Android's settings one tap behind.",
                       false, S::Input});
      }
    }
  }
  // Wake is offered only for a trusted computer that is offline and lists wake entries; the hover
  // text depends on whether any entry is wired.
  if (row.trust && !row.online && row.info && !row.info->wake.empty()) {
    if (in(s.waking, row.id)) {
      out.push_back({Action::Kind::Note, "Waking…", {}, false, S::None});
    } else {
      bool wired = std::any_of(row.info->wake.begin(), row.info->wake.end(), [](const auto& e) { return e.wired; });
      out.push_back({Action::Kind::Button, "Wake",
                     wired ? "Send it a wake-up on its network, from here and from the computers connected to this "
                             "one. It wakes if it is set up to be woken from the network."
                           : "Send it a wake-up on its network. It is only on Wi-Fi, which hardly ever wakes a computer.",
                     false, S::Wake});
    }
  }
  // Pair is for a nearby untrusted computer, or for one that dropped this one, never while pending
  // or needing an update. It is the only accented action.
  if (!row.pending && !row.needs_update && ((row.nearby && !row.trust) || row.dropped_us)) {
    out.push_back({Action::Kind::Button, "Pair", {}, true, S::Pair});
  }
  // Only the Request kind of pending gets a Cancel button.
  if (row.pending == mc::rows::Pending::Request) out.push_back({Action::Kind::Button, "Cancel", {}, false, S::Cancel});
  return out;
}

// ---- drawing pieces ----

void state_card(bool hoverable, bool selected, const std::function<void()>& contents) {
  const Palette& p = palette();
  // Selection outranks hover. Hover needs the pointer over this window or its children and inside
  // the box's rectangle.
  boxed(Margins{11, 10, 9, 9}, contents, [&](ImDrawList* dl, ImVec2 a, ImVec2 b) {
    Rgba fill = p.surface, border = p.border;
    if (selected) {
      fill = mix(p.surface, p.accent, 0.16f);
      border = p.accent;
    } else if (hoverable && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseHoveringRect(a, b)) {
      fill = p.surface_hover;
      border = p.border_strong;
    }
    // A card straight on the main window in the window's own colour would repaint what is there:
    // a software renderer pays for every pixel of it, so only the outline is drawn.
    if (g_box_depth > 0 || !on_main_background(fill)) dl->AddRectFilled(a, b, u32(fill), 6);
    dl->AddRect(a, b, u32(border), 6, 0, 1.0f);
    // Recorded while painting, once the box's size is known, with its fill even when only the
    // outline was drawn.
    w::record_shape("card", "", Rect{a.x, a.y, b.x, b.y}, fill);
  });
}

void dot_column(Rgba colour, const std::function<void()>& body) {
  push_face(Face::Semibold);
  // The column is as tall as a semibold line or kControl, whichever is greater, so the dot centres
  // on the name line beside it.
  float h = std::max(kControl, ImGui::GetTextLineHeight());
  pop_face();
  ImGui::Dummy(ImVec2(9, h));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  filled_circle<12>(ImGui::GetWindowDrawList(), c, 3.5f, u32(colour));
  w::record_shape("dot", "", Rect{c.x - 3.5f, c.y - 3.5f, c.x + 3.5f, c.y + 3.5f}, colour);
  ImGui::SameLine();
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
}

namespace {

// What the header's right end holds.
struct Tail {
  std::optional<std::pair<uint8_t, bool>> battery;
  std::vector<std::pair<std::string, Rgba>> badges;
  std::optional<std::pair<std::string, Rgba>> pill;
};

float spacing_x() { return ImGui::GetStyle().ItemSpacing.x; }

// The same 10 points of padding that pill draws around its text.
float pill_width(const std::string& text) { return text_width(text, Face::Section) + 10; }

float tail_width(const Tail& t) {
  // The 22 points are the More button, which is always there. Every other part adds its width plus
  // the item spacing, the battery 26 points. This must match what header_tail draws, or the tail
  // will not end flush at the right.
  float total = 22;
  if (t.battery) total += spacing_x() + 26;
  for (const auto& b : t.badges) total += spacing_x() + text_width(b.first, Face::Body);
  if (t.pill) total += spacing_x() + pill_width(t.pill->first);
  return total;
}

void name_block(float width, const std::string& name, Rgba colour, const std::string& id) {
  width = std::max(0.0f, width);
  push_face(Face::Semibold);
  ImVec2 size = ImGui::CalcTextSize(name.data(), end_of(name), false);
  // The drawn width is the text's width or the room, whichever is smaller; a longer name is cut
  // with an ellipsis at that edge.
  float shown = std::min(size.x, width);
  ImVec2 at = ImGui::GetCursorScreenPos();
  float h = std::max(kControl, size.y);
  ImGui::Dummy(ImVec2(shown, h));
  // The text is centred vertically in a row at least kControl high.
  ImVec2 text_at(at.x, at.y + (h - size.y) / 2);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour.r / 255.f, colour.g / 255.f, colour.b / 255.f, 1));
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), text_at, ImVec2(at.x + shown, text_at.y + size.y),
                            at.x + shown, at.x + shown, name.data(), end_of(name), &size);
  ImGui::PopStyleColor();
  pop_face();
  w::record_shape("label", name, Rect{at.x, at.y, at.x + shown, at.y + h}, colour);
  // The hover text adds the short key, which tells namesakes apart.
  std::string hover = name;
  hover.append("\nKey ").append(mc::identity::short_(id));
  w::hover_text(hover);
}

void battery_gauge(uint8_t raw, bool charging) {
  const Palette& p = palette();
  bool light = is_light();
  // Readings above 100 are clamped. Example: 35 draws in warning colour with a bar of 9.1 points,
  // while 20 or less draws in danger colour.
  int level = std::min<int>(raw, 100);
  ImGui::Dummy(ImVec2(26, 12));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(cx - 13, cy - 4.5f), ImVec2(cx + 13, cy + 4.5f), u32(p.border_strong), 4);
  Rgba level_colour = level <= 20 ? p.danger : level <= 50 ? p.warning : level <= 80 ? p.text_secondary : p.success;
  // The bar is at least 9 points wide, so a low level still shows a rounded fill; at 0 none is
  // drawn.
  float bar = std::max(level * 26.0f / 100.0f, 9.0f);
  if (level > 0) dl->AddRectFilled(ImVec2(cx - 13, cy - 4.5f), ImVec2(cx - 13 + bar, cy + 4.5f), u32(level_colour), 4);
  if (charging) {
    // Two triangles make the bolt. Each is filled and outlined 2 points wide in a halo colour,
    // then filled again in text colour on top, so it stands apart from the bar.
    const ImVec2 tri[2][3] = {{{1.4f, -6}, {-3.1f, 1}, {0.8f, 1}}, {{-1.2f, 6}, {3.3f, -1}, {-0.6f, -1}}};
    Rgba halo = light ? Rgba{255, 255, 255, 255} : p.surface;
    auto at = [&](ImVec2 o) { return ImVec2(cx + o.x, cy + o.y); };
    for (const auto& t : tri) {
      dl->AddTriangleFilled(at(t[0]), at(t[1]), at(t[2]), u32(halo));
      dl->AddTriangle(at(t[0]), at(t[1]), at(t[2]), u32(halo), 2);
    }
    for (const auto& t : tri) dl->AddTriangleFilled(at(t[0]), at(t[1]), at(t[2]), u32(p.text));
  }
  // The recorded rectangle is the bar's own, empty at level 0.
  w::record_shape("battery", fmt::format("{}", level), Rect{cx - 13, cy - 4.5f, cx - 13 + (level > 0 ? bar : 0), cy + 4.5f},
                  level > 0 ? level_colour : p.border_strong);
  w::hover_text(charging ? fmt::format("Battery {} %, charging", level) : fmt::format("Battery {} %", level));
}

void pill(const std::string& text, Rgba colour) {
  Rgba fill = mix(palette().panel, colour, 0.18f);
  push_face(Face::Section);
  ImVec2 ts = ImGui::CalcTextSize(text.data(), end_of(text), false);
  pop_face();
  ImGui::Dummy(ImVec2(ts.x + 10, ts.y + 2));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, u32(fill), 4);
  push_face(Face::Section);
  dl->AddText(ImVec2(a.x + 5, a.y + 1), u32(colour), text.data(), end_of(text));
  pop_face();
  w::record_shape("pill", text, Rect{a.x, a.y, b.x, b.y}, fill);
}

struct MenuContext {
  App& app;
  const ipc::View& view;
  const Row& row;
};

void history_menu(MenuContext& m, bool& close) {
  // This zero-height item keeps the menu at least 360 points wide.
  ImGui::Dummy(ImVec2(360, 0));
  auto lines =
      mc::history::lines(*m.view.status.connection_history, m.row.id, m.app.now_ms, named_computers(m.view));
  if (lines.empty()) {
    w::hint("No connections to it kept yet");
  } else {
    // The menu grows to its longest line: wrapped at the menu's edge as it was last drawn, the
    // ending after a long list of uses had a sliver of width and stood two letters a line.
    ImGui::PushTextWrapPos(std::numeric_limits<float>::max());
    // At most five lines are shown; the full history is one click further, through the
    // all_connections slot.
    for (size_t i = 0; i < lines.size() && i < 5; ++i) {
      if (i > 0) ImGui::Separator();
      history_entry(lines[i], false);
    }
    ImGui::PopTextWrapPos();
  }
  space(4);
  if (w::button("All connections…", true)) {
    m.app.slots.all_connections = true;
    close = true;
  }
}

// A submenu entry of a popup, recorded under its title; `pointed` tells whether the pointer is on
// the entry.
bool submenu(const char* title, bool& pointed) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  float wd = std::max(ImGui::GetContentRegionAvail().x, ImGui::CalcTextSize(title).x);
  float h = ImGui::GetTextLineHeight();
  // The pointer is tested before BeginMenu, over the entry's full line with spacing, so the caller
  // can tell a click on a submenu entry from one elsewhere.
  pointed = ImGui::IsMouseHoveringRect(at, ImVec2(at.x + wd, at.y + ImGui::GetTextLineHeightWithSpacing()));
  bool open = ImGui::BeginMenu(title);
  w::record_shape("menu", title, Rect{at.x, at.y, at.x + wd, at.y + h}, palette().text);
  return open;
}

void computer_menu(MenuContext& m, const std::vector<std::string>& details) {
  const auto& status = m.view.status;
  const Row& row = m.row;
  Slots& slots = m.app.slots;
  // The internet entry appears when this computer already routes through it, or when it offers its
  // internet connection.
  bool through_it = status.routing && status.routing->via == row.id;
  bool carries = through_it || (row.info && row.info->shares_internet);
  bool rung = in(status.ringing, row.id);
  auto entry = [](std::string_view label, std::string_view hover) {
    bool clicked = w::menu_entry(label);
    if (!hover.empty()) w::hover_text(hover);
    return clicked;
  };
  bool close = false;
  bool on_info = false, on_history = false;
  if (submenu("Info", on_info)) {
    for (const auto& line : details) w::label(line, palette().text);
    ImGui::EndMenu();
  }
  if (submenu("History", on_history)) {
    history_menu(m, close);
    ImGui::EndMenu();
  }
  // The toolkit gives the focus to a submenu as it opens, and only the focused menu's entries take
  // the pointer: the first click on another entry here only closed the submenu and was lost. A
  // click on this menu, off the submenus' own entries, takes the focus back (closing the submenu)
  // before the other entries are drawn, so they take it. Only a click: the pointer crossing this
  // menu on its way into a submenu leaves the submenu open.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !on_info && !on_history &&
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup) && !ImGui::IsWindowFocused())
    ImGui::SetWindowFocus();
  if (carries &&
      entry(through_it ? "Stop using its internet connection" : "Use its internet connection",
            through_it ? "This computer's internet traffic goes its own way again"
                       : "Send this computer's internet traffic through it: the web sees you where that computer is, and "
                         "its network is in reach")) {
    // Stopping stores an empty inner value.
    slots.internet = through_it ? std::optional<std::string>() : std::optional<std::string>(row.id);
    close = true;
  }
  if (row.online) {
    if (entry(rung ? "Stop ringing" : "Ring", rung ? "Stop the sound and the flashing"
                                                   : "Make it sound and flash for half a minute, so you can tell "
                                                     "which one it is")) {
      slots.ring = std::make_pair(row.id, !rung);
      close = true;
    }
    // Ctrl+Alt+Del is offered only for a computer known to run Windows.
    if (row.info && row.info->os == mc::device::Os::Windows &&
        entry("Send Ctrl+Alt+Del", "Takes the pointer there and presses Ctrl+Alt+Del: its lock screen, or the menu "
                                   "with Lock and Task Manager")) {
      slots.ctrl_alt_del = row.id;
      close = true;
    }
    if (entry("Test connection", "How fast and how steady the link to it is, each way, on the map")) {
      slots.link_test = row.id;
      close = true;
    }
    if (entry("Send the clipboard", "What is copied here goes there now, ready to paste, without the pointer going over")) {
      slots.clipboard = row.id;
      close = true;
    }
    // Files need a computer with monitors, or one that says it takes files.
    if (row.info && (!row.info->monitors.empty() || row.info->takes_files) &&
        entry("Send files…", "Choose files to send it. They land in its Downloads folder.")) {
      slots.files = row.id;
      close = true;
    }
  }
  // Forget only records the target; the card then shows the confirmation in place of its actions.
  if (row.trust && entry("Forget…", "")) {
    m.app.forget_target = row.id;
    close = true;
  }
  // Entries only set close, and the popup is closed once after all of them are drawn.
  if (close) ImGui::CloseCurrentPopup();
}

void more_button(MenuContext& m) {
  const Palette& p = palette();
  // 22 points wide, the width tail_width reserves for it.
  ImGui::InvisibleButton("##more", ImVec2(22, kControl));
  bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  bool hovered = ImGui::IsItemHovered();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  bool open = ImGui::IsPopupOpen("computer menu");
  // Also lit while its menu is open, so the button stays marked while the menu shows.
  bool lit = hovered || open;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (lit) {
    dl->AddRectFilled(a, b, u32(p.surface_hover), 6);
    dl->AddRect(a, b, u32(p.border_strong), 6, 0, 1.0f);
  }
  float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
  Rgba dots = lit ? p.text : p.text_secondary;
  for (float dx : {-4.5f, 0.0f, 4.5f}) filled_circle<8>(dl, ImVec2(cx + dx, cy), 1.4f, u32(dots));
  w::record_shape("button", "More", Rect{a.x, a.y, b.x, b.y}, lit ? p.surface_hover : p.surface);
  w::hover_text("More");
  if (clicked) ImGui::OpenPopup("computer menu");
  // The detail lines are built only while the menu is open.
  if (ImGui::BeginPopup("computer menu")) {
    // Escape closes it, and with it a submenu that holds the focus.
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
      ImGui::CloseCurrentPopup();
    else
      computer_menu(m, details_lines(m.row));
    ImGui::EndPopup();
  }
}

void header_tail(MenuContext& m, const Tail& t) {
  // Drawn in reading order, so the "More" button ends the row at the right.
  bool first = true;
  // Every part but the first goes on the same line as the one before.
  auto next = [&] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  if (t.pill) {
    next();
    pill(t.pill->first, t.pill->second);
  }
  for (const auto& badge : t.badges) {
    next();
    w::label(badge.first, badge.second);
  }
  if (t.battery) {
    next();
    battery_gauge(t.battery->first, t.battery->second);
  }
  next();
  more_button(m);
}

// `name`: the row's name as the list shows it, told apart from its namesakes.
void header(MenuContext& m, const Tail& tail, Rgba name_colour, const std::string& name) {
  float avail = ImGui::GetContentRegionAvail().x;
  float m1 = tail_width(tail);
  // The name gets what the tail leaves, less the spacing and 1 point; below 80 points it gets the
  // whole row. Example: avail 300, tail 100 and spacing 8 give 191.
  float nw = m1 > 0 ? avail - (m1 + spacing_x()) : avail;
  nw = nw < 80 ? avail : nw - 1;
  float n = std::min(text_width(name, Face::Semibold), std::max(0.0f, nw));
  ImVec2 start = ImGui::GetCursorScreenPos();
  name_block(nw, name, name_colour, m.row.id);
  // The test uses the name's drawn width, not the room it was given, so a short name keeps the
  // tail on its line.
  if (n + spacing_x() + m1 > avail) {
    // Too narrow for both: the tail takes a row of its own at the right.
    ImGui::SetCursorScreenPos(ImVec2(start.x + std::max(0.0f, avail - m1), ImGui::GetCursorScreenPos().y));
  } else {
    ImGui::SetCursorScreenPos(ImVec2(start.x + std::max(0.0f, avail - m1), start.y));
  }
  header_tail(m, tail);
}

// The row's details and its connection text, joined by middle dots and wrapped as a whole.
void details_line(const Row& row, std::string_view name, uint64_t now_ms) {
  const Palette& p = palette();
  std::vector<std::pair<std::string, Rgba>> pieces;
  for (auto& d : w::row_details(row, name)) {
    if (!d.empty()) pieces.emplace_back(std::move(d), p.text_secondary);
  }
  if (auto link = w::link_line(row, now_ms)) pieces.push_back(*link);
  if (pieces.empty()) return;
  float avail = ImGui::GetContentRegionAvail().x;
  float sep = text_width(" · ", Face::Small);
  // The horizontal spacing is zero, so pieces and dots touch.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  float line = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    float wd = text_width(pieces[i].first, Face::Small);
    // line is the width used so far. A piece that would pass the edge goes on a new line, with no
    // dot before it.
    if (i > 0 && line + sep + wd > avail) {
      line = 0;
    } else if (i > 0) {
      ImGui::SameLine();
      w::small_label(" · ", p.border_strong, sep);
      ImGui::SameLine();
      line += sep;
    }
    // A single piece wider than the card wraps inside itself.
    w::small_label(pieces[i].first, pieces[i].second, wd);
    line += wd;
  }
  ImGui::PopStyleVar();
}

void status_line(App& app, const ipc::View& view, const Row& row, const StatusLine& line) {
  bool light = is_light();
  space(2);
  // The box is tinted with the line's own colour, slightly stronger in the dark look.
  Rect r = boxed(
      Margins{8, 8, 5, 6},
      [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
        // A zero-height item as wide as the room makes the box span the full width, whatever the
        // text's width.
        ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
        push_face(Face::Semibold);
        w::small_label(line.headline, line.colour);
        pop_face();
        if (!line.hint.empty()) w::hint(line.hint);
        // The update button is only for the Older line of an online computer that updates when
        // asked; once asked, it turns into a note.
        if (line.kind == StatusLine::Kind::Older && row.online && row.info && row.info->updates_when_asked) {
          if (in(view.status.asked_to_update, row.id)) {
            w::hint("Asked to look for an update");
          } else {
            if (w::button("Ask it to update", true)) app.slots.update_ask = row.id;
            w::hover_text(
                "Make it look for a newer Marrowvane now. It offers the update there, or installs it by itself once "
                "nobody is using it.");
          }
        }
        ImGui::PopStyleVar();
      },
      [&](ImDrawList* dl, ImVec2 a, ImVec2 b) {
        dl->AddRectFilled(a, b, u32(with_alpha(line.colour, light ? 18 : 22)), 6);
        dl->AddRect(a, b, u32(with_alpha(line.colour, light ? 56 : 64)), 6, 0, 1.0f);
      });
  w::record_shape("line", line.headline, r, line.colour);
  if (!line.hover.empty()) w::hover_text(line.hover);
  space(2);
}

void screens_menu(App& app, const ipc::View& view, const Row& row, const RowValues& v, bool extends_directly) {
  for (const auto& s : v.screens) {
    // Screens are numbered from 1 for the reader and from 0 in the slot: number 0 shows "Screen 1"
    // and stores 0.
    std::string label = fmt::format("Screen {}", uint64_t(s.number) + 1);
    // The ID keeps entries with the same text apart.
    ImGui::PushID(static_cast<int>(s.number));
    const bool clicked = w::menu_entry(fmt::format("{} · {}×{}", label, s.width, s.height));
    ImGui::PopID();
    if (clicked) {
      app.slots.watch = std::make_pair(row.id, s.number);
      ImGui::CloseCurrentPopup();
    }
  }
  // The new-screen entry also needs labs shown.
  if (extends_directly && labs_shown(view.config)) {
    ImGui::Separator();
    if (w::menu_entry("New screen")) {
      app.slots.new_screen = row.id;
      ImGui::CloseCurrentPopup();
    }
    w::hover_text("Ask it to make a screen this computer's size and watch that: a second monitor for it, drawn here");
  }
}

void action_row(App& app, const ipc::View& view, const Row& row, const RowValues& v) {
  std::optional<std::pair<std::string, uint32_t>> shown;
  // What the core watches now, so that actions_of can turn Watch into Show.
  if (view.status.watching) shown = std::make_pair(view.status.watching->peer, view.status.watching->monitor);
  auto actions = actions_of(row, v, view, shown, app.now_ms);
  if (actions.empty()) return;
  space(4);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, ImGui::GetStyle().ItemSpacing.y));
  const Palette& p = palette();
  bool first = true;
  for (const Action& a : actions) {
    if (!first) ImGui::SameLine();
    first = false;
    // Notes take no click and fill no slot.
    if (a.kind == Action::Kind::Note) {
      ImGui::AlignTextToFramePadding();
      w::small_label(a.text, p.text_muted);
      continue;
    }
    bool clicked = w::button(a.text, true, a.accent);
    if (!a.hover.empty()) w::hover_text(a.hover);
    if (a.kind == Action::Kind::WatchMenu) {
      if (clicked) ImGui::OpenPopup("screens");
      // The popup is begun every frame after its button, so it stays open across frames.
      if (ImGui::BeginPopup("screens")) {
        screens_menu(app, view, row, v, v.extending);
        ImGui::EndPopup();
      }
      continue;
    }
    if (!clicked) continue;
    Slots& s = app.slots;
    switch (a.slot) {
      case Action::Slot::Watch:
        // The single Watch button always asks for screen 0.
        s.watch = std::make_pair(row.id, 0u);
        break;
      case Action::Slot::UseAsScreen:
        s.use_as_screen = row.id;
        break;
      case Action::Slot::Input:
        s.input = row.id;
        break;
      case Action::Slot::Wake:
        s.wake = row.id;
        break;
      case Action::Slot::Pair:
        s.pair = row.id;
        break;
      case Action::Slot::Cancel:
        s.cancel = row.id;
        break;
      case Action::Slot::None:
        break;
    }
  }
  ImGui::PopStyleVar();
}

void confirmation(App& app, const ipc::View& view, const Row& row) {
  const Palette& p = palette();
  // The account wording applies when this copy is signed in and the computer's row is trusted
  // through the account or is on it.
  bool account = view.account.state == ipc::AccountState::SignedIn &&
                 std::any_of(view.rows.begin(), view.rows.end(), [&](const Row& r) {
                   return r.id == row.id && (r.trust == mc::rows::Trust::ViaAccount || r.on_account);
                 });
  space(2);
  auto answer = [&](bool everywhere) {
    app.slots.unpair = std::make_pair(row.id, everywhere);
    // Answering clears the target, so the card goes back to its actions from the next frame.
    app.forget_target.reset();
  };
  if (account) {
    w::small_label(fmt::format("Take {} off your account?", row.name), p.warning);
    w::hint("Every computer signed in to your account stops trusting its key within a minute. Computers you let in by "
            "hand are left alone.");
    w::hint("It is taken off for good: if it is still running and signed in, it signs itself out, and it cannot join "
            "your account again under the same key.");
    space(4);
    if (w::button("Remove it", true)) answer(true);
  } else {
    w::small_label(fmt::format("Forget {}?", row.name), p.warning);
    w::hint("Forget everywhere tells that computer and every other one in the group to drop this pairing. Only here "
            "leaves them alone -- that computer goes on trusting this one, and may ask to connect again.");
    space(4);
    if (w::button("Forget everywhere", true)) answer(true);
    ImGui::SameLine();
    if (w::button("Only here", true)) answer(false);
  }
  ImGui::SameLine();
  // Keep it only clears the target and fills no slot.
  if (w::button("Keep it", true)) app.forget_target.reset();
}

void row_body(App& app, const ipc::View& view, const Row& row, const RowValues& v) {
  MenuContext m{app, view, row};
  Tail tail;
  if (row.info && row.info->battery) tail.battery = std::make_pair(*row.info->battery, row.info->charging);
  if (v.pointer_tag) tail.pill = std::make_pair(*v.pointer_tag, palette().info);
  // The header and the details line both name it.
  const std::string name = w::told_apart(view.rows, row.id, row.name, view.engine.local.name);
  header(m, tail, v.name_colour, name);
  details_line(row, name, app.now_ms);
  for (const auto& e : v.extra) {
    mouse_mark(e.colour);
    ImGui::SameLine(0, 4);
    w::small_label(e.text, e.colour);
  }
  for (const auto& line : status_lines_of(row, view)) status_line(app, view, row, line);
  space(2);
  // A removal in progress outranks the confirmation, which outranks the actions.
  if (in(view.status.removing, row.id)) {
    w::small_label("Taking it off your account…", palette().accent);
  } else if (app.forget_target == row.id) {
    confirmation(app, view, row);
  } else {
    action_row(app, view, row, v);
  }
}

}  // namespace

bool row_card(App& app, const ipc::View& view, const Row& row, bool hoverable, bool selected) {
  const auto& e = view.engine;
  // The pointer is here when the engine's remote mode targets this computer.
  bool pointer_here = e.mode.kind == mc::engine::Mode::Kind::Remote && e.mode.target == row.id;
  // Screens can be shown only when decoding is ready and the window runs in the core's process.
  bool can_show = view.status.screen_decode.kind == ipc::Readiness::Kind::Ready && app.core_here;
  RowValues v = row_values(row, pointer_here, e.locked, e.controlled_by, can_show);
  ImGui::PushID(row.id.data(), end_of(row.id));
  state_card(hoverable, selected, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
    dot_column(v.dot_colour, [&] { row_body(app, view, row, v); });
    ImGui::PopStyleVar();
  });
  ImGui::PopID();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  bool over = ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseHoveringRect(a, b);
  // A click selects the card only when it is hoverable, no widget inside it is hovered and no
  // popup is open, so buttons and menus keep their own clicks.
  if (hoverable && over && !ImGui::IsAnyItemHovered() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  }
  return false;
}

void computers_list(App& app, const ipc::View& view) {
  const Palette& p = palette();
  app.drop_targets.clear();
  bool show_me_how = false;
  if (view.rows.empty()) {
    space(8);
    boxed(
        Margins{10, 10, 10, 10},
        [&] {
          w::semibold("No other computers yet", p.text_secondary);
          w::hint("Computers on this network appear here by themselves once Marrowvane is running on them.");
          w::hint(elsewhere_hint(AddingPlace::EmptyList, view.account.state));
          if (!app.wizard) {
            space(4);
            show_me_how = w::button("Show me how", true);
          }
        },
        [&](ImDrawList* dl, ImVec2 a, ImVec2 b) { dl->AddRect(a, b, u32(p.border), 6, 0, 1.0f); });
  }
  // The height cache is dropped whole once it holds more than four keys per row and pair request,
  // plus 64, so keys of computers that are gone do not pile up; 10 rows and 2 requests allow 112.
  if (app.card_heights.size() > 4 * (view.rows.size() + view.status.pair_requests.size()) + 64) app.card_heights.clear();
  std::set<std::string_view> placed;
  // Only computers placed in the layout can be hovered and selected.
  for (const auto& entry : view.engine.placed) placed.insert(entry.info.id);
  ImVec4 clip = ImGui::GetCurrentWindow()->ClipRect.ToVec4();
  int group = -1;
  std::optional<std::optional<std::string>> selection;
  for (const auto& row : view.rows) {
    int g = mc::rows::group(row);
    // A title is drawn whenever a row's group differs from the one before, with 8 points of space
    // before each title but the first.
    if (g != group) {
      if (group >= 0) space(8);
      static constexpr const char* kTitles[] = {"Connected", "On this network", "Adding", "Away"};
      // Group numbers outside 0 to 3 take the nearest title.
      w::section_title(kTitles[std::clamp(g, 0, 3)]);
      space(6);
      group = g;
    }
    bool is_placed = placed.count(row.id) > 0;
    bool selected = app.editor.selected == row.id;
    bool clicked = false;
    card(app, "row:" + row.id, [&] { clicked = row_card(app, view, row, is_placed, selected); });
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    space(5);
    // The drop target is the card's rectangle clipped to the window's visible area; a card that
    // was skipped still gives its reserved rectangle.
    if (row.online && row.info && (!row.info->monitors.empty() || row.info->takes_files)) {
      app.drop_targets.emplace_back(row.id, Rect{std::max(a.x, clip.x), std::max(a.y, clip.y), std::min(b.x, clip.z),
                                                 std::min(b.y, clip.w)});
    }
    // Clicking the selected card clears the selection and clicking another selects it; the last
    // click in the loop wins.
    if (clicked) selection = selected ? std::optional<std::string>() : std::optional<std::string>(row.id);
  }
  // The list and the layout editor share one selection; a computer picked here is brought into
  // the editor's view.
  if (selection) {
    app.editor.selected = *selection;
    app.editor.reveal = *selection;
  }
  notes_list(app, view);
  // Setup restarts only after the whole list is drawn.
  if (show_me_how) restart_setup(app, view);
}

// ---- the layout editor's card ----

std::vector<EditorEntry> editor_entries(const EditorComputer& c, const ipc::View& view, bool can_watch_here,
                                        uint64_t now_ms) {
  using K = EditorEntry::Kind;
  const auto& s = view.status;
  const auto& mode = view.engine.mode;
  bool remote = mode.kind == mc::engine::Mode::Kind::Remote;
  std::vector<EditorEntry> out;
  // A separator stands before a section's first entry when anything was drawn above it.
  bool separate = false;
  auto add = [&](EditorEntry e) {
    // A separator goes in only when an earlier section added something and the new section adds
    // its first entry.
    if (separate && !out.empty()) out.push_back({K::Separator, {}, std::nullopt, std::nullopt, std::nullopt});
    separate = false;
    out.push_back(std::move(e));
  };
  auto button = [&](std::string text, std::optional<ipc::Request> r) {
    add({K::Button, std::move(text), std::move(r), std::nullopt, std::nullopt});
  };
  auto note = [&](std::string text) { add({K::Note, std::move(text), std::nullopt, std::nullopt, std::nullopt}); };
  // This computer's own card holds only the pointer entry.
  if (c.self) {
    if (remote) {
      button("Bring pointer home", ipc::Request::ReturnHome{});
    } else {
      note("The pointer is here");
    }
    return out;
  }
  const std::string& id = c.info.id;
  auto pi = view.engine.peers.find(id);
  // The engine's live record of the computer is preferred over the editor's copy.
  const mc::device::DeviceInfo& d = pi != view.engine.peers.end() ? pi->second : c.info;
  bool laid_out = !mc::geometry::layout_screens(d).empty();
  bool labs = labs_shown(view.config);
  auto li = s.connected.find(id);
  bool direct = li != s.connected.end() && li->second.direct == true;
  auto section = [&] { separate = !out.empty(); };
  // Pointer.
  if (remote && mode.target == id) {
    button("Bring pointer home", ipc::Request::ReturnHome{});
  } else if (c.online && (!d.monitors.empty() || laid_out || d.accepts_input)) {
    // Send pointer needs the computer online with monitors, laid-out screens, or input it accepts.
    button("Send pointer", ipc::Request::GoToPeer{id});
  }
  // Watching.
  if (s.screen_decode.kind == ipc::Readiness::Kind::Ready && can_watch_here && c.online &&
      (d.monitors.empty() || d.mirroring) && direct) {
    // Watching here needs decoding ready, a window that can watch, a computer that is online with
    // no monitors or mirroring, and a direct link; the list card also allows relays.
    section();
    const auto& screens = d.monitors.empty() ? d.shared_screens : d.monitors;
    // None or one screen gives a single entry for screen 0; two or more give one entry each.
    if (screens.size() < 2) {
      add({K::Button, "Watch its screen", std::nullopt, std::make_pair(id, 0u), std::nullopt});
    } else {
      for (size_t i = 0; i < screens.size(); ++i) {
        add({K::Button,
                       fmt::format("Watch {} · {}×{}", fmt::format("Screen {}", i + 1), screens[i].rect.w,
                                   screens[i].rect.h),
                       std::nullopt, std::make_pair(id, uint32_t(i)), std::nullopt});
      }
    }
    // The new-screen entry carries the id in its extend field and no request.
    if (d.extending && labs) add({K::Button, "Watch a new screen", std::nullopt, std::nullopt, id});
  }
  // Another screen of this one, and the phone's input.
  if ((d.monitors.empty() || s.screen_extend.kind == ipc::Readiness::Kind::Ready) && c.online) {
    section();
    // The same rule as the list card's Use as a screen, here always with a direct link.
    if (direct && d.takes_screen && (labs || in(s.extended, id))) {
      if (in(s.extended, id)) {
        note("A screen of this computer's");
      } else if (in(s.extend_invites, id)) {
        note("Asked to be a screen");
      } else {
        button("Use as a screen", ipc::Request::InviteExtend{id});
      }
    }
    // The input ask appears only for a computer with no monitors, no laid-out screens and no
    // accepted input.
    if (d.monitors.empty() && !laid_out && !d.accepts_input) {
      if (asked_recently(view, id, now_ms)) {
        note("Asked on the phone");
      } else {
        button("Mouse & keyboard", ipc::Request::AskInput{id});
      }
    }
  }
  // Ringing.
  if (c.online) {
    section();
    bool rung = in(s.ringing, id);
    button(rung ? "Stop ringing" : "Ring", ipc::Request::RingPeer{.id = id, .on = !rung});
  }
  // Away.
  auto row = std::find_if(view.rows.begin(), view.rows.end(), [&](const Row& r) { return r.id == id; });
  if (row != view.rows.end() && row->trust && !row->online && row->info && !row->info->wake.empty()) {
    section();
    if (in(s.waking, id)) {
      note("Waking… It connects by itself once it is up.");
    } else {
      button("Wake from sleep", ipc::Request::Wake{id});
    }
  } else if (out.empty()) {
    // The Away note appears only when nothing else was added.
    note("Away. Its place on the desk is kept for when it is back.");
  }
  return out;
}

bool editor_card(const EditorComputer& c, const ipc::View& view, bool can_watch_here, uint64_t now_ms,
                 const Sink& sink, EditorSlot& slot) {
  const Palette& p = palette();
  bool close = false;
  // Any button click closes the card. Its request goes to the sink at once, while watch and extend
  // are left in the slot for the caller.
  for (const EditorEntry& e : editor_entries(c, view, can_watch_here, now_ms)) {
    switch (e.kind) {
      case EditorEntry::Kind::Separator:
        ImGui::Separator();
        break;
      case EditorEntry::Kind::Note:
        w::small_label(e.text, p.text_secondary);
        break;
      case EditorEntry::Kind::Button:
        if (w::button(e.text, true)) {
          if (e.request) sink(*e.request);
          if (e.watch) slot.watch = e.watch;
          if (e.extend) slot.extend = e.extend;
          close = true;
        }
        break;
    }
  }
  return close;
}

}  // namespace marrowvane::ui::computers
