// "Hotkeys": the built-in bindings, the user's own, the chooser of a new one's action and the
// recording of its chord.
#include <imgui.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/views/app.h"
#include "app/ui/views/pickers.h"
#include "app/ui/widgets.h"
#include "core/engine/chords.h"
#include "core/geometry/screens.h"

namespace marrowvane::ui::settings {

namespace w = widgets;
namespace hk = marrowvane_core::hotkeys;
using Devices = std::map<std::string, marrowvane_core::device::DeviceInfo>;

namespace {

// Builds a chord with Control and Alt held and the given key; every other field keeps the chord
// type's defaults.
hk::Chord ctrl_alt(marrowvane_core::keys::KeyCode key) {
  hk::Chord c;
  c.control = true;
  c.alt = true;
  c.key = key;
  return c;
}

// The two bindings that work without any setup. `i` must be 0 or 1, since the array has no bounds
// check; the section's loop runs over exactly those two.
const std::pair<hk::Chord, hk::Action>& builtin(size_t i) {
  static const std::pair<hk::Chord, hk::Action> kBuiltIn[] = {
      {ctrl_alt(marrowvane_core::keys::KeyCode::F12), hk::Action::simple(hk::Action::Kind::NextDriver)},
      {ctrl_alt(marrowvane_core::keys::KeyCode::End), hk::Action::simple(hk::Action::Kind::SendCtrlAltDel)}};
  return kBuiltIn[i];
}

// Uses the known device's name when there is one. Otherwise it shows the id cut to its first 10
// characters, or the whole id if it is shorter.
std::string name_of(const std::string& id, const Devices& known) {
  auto it = known.find(id);
  if (it != known.end()) return it->second.name;
  return id.substr(0, 10);
}

// (id, name) pairs ordered by name, then id, byte by byte, so upper case sorts first.
std::vector<HotkeyTarget> sorted(std::vector<std::pair<std::string, std::string>> v) {
  std::sort(v.begin(), v.end());
  std::vector<HotkeyTarget> out;
  // Sorting ran on (name, id), so the pair is swapped here into the (id, name) order the targets
  // take.
  for (auto& [name, id] : v) out.emplace_back(std::move(id), std::move(name));
  return out;
}

// Draws the right-hand part of a row, right-aligned at the card's edge.
void at_right(float width, const std::function<void()>& draw) {
  w::same_line();
  const float avail = ImGui::GetContentRegionAvail().x;
  // Moves the cursor so the part ends at the card's edge. For example, with 300 points left and a
  // width of 80, it moves 220. When there is less room than the width, the max keeps the cursor
  // from moving backwards.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, avail - width));
  draw();
}

void chord_and_action(const std::string& chord, const std::string& action, bool struck) {
  const Palette& p = palette();
  ImGui::BeginGroup();
  w::label(chord, struck ? p.text_secondary : p.text);
  if (struck) {
    // Strikes through the chord just drawn, along the vertical middle of its item rectangle, in
    // the secondary text colour.
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    float y = (a.y + b.y) / 2;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, y), ImVec2(b.x, y),
                                        IM_COL32(p.text_secondary.r, p.text_secondary.g, p.text_secondary.b, 255));
  }
  w::small_label(action, p.text_secondary);
  ImGui::EndGroup();
}

}  // namespace

std::string action_label(const hk::Action& a, const Devices& known) {
  using K = hk::Action::Kind;
  // Each kind gets its own sentence; the empty string after the switch is reached only for a kind
  // value none of these cases name.
  switch (a.kind) {
    case K::Home:
      return "Bring the pointer home";
    case K::GoTo:
      return fmt::format("Go to {}", name_of(a.id, known));
    case K::Direction:
      return fmt::format("Go {}", hk::name(a.direction));
    case K::Next:
      return "Go to the next computer";
    case K::Lock:
      return "Lock the pointer where it is";
    case K::Pause:
      return "Pause sharing";
    case K::Driver:
      // A driver action that carries an id names that computer; one without an id turns the role
      // off.
      return a.driver ? fmt::format("Be a screen for {}", name_of(*a.driver, known)) : "Stop being a screen";
    case K::NextDriver:
      return "Be a screen for the next computer";
    case K::SendCtrlAltDel:
      return "Send Ctrl+Alt+Del";
  }
  return "";
}

// `chosen` is set only in a frame where a button was clicked; otherwise it keeps what the caller
// passed.
void hotkey_actions_menu(std::optional<hk::Action>& chosen, const Devices& peers) {
  using K = hk::Action::Kind;
  static constexpr std::pair<const char*, K> kSimple[] = {{"Home", K::Home},
                                                           {"Next computer", K::Next},
                                                           {"Lock", K::Lock},
                                                           {"Pause sharing", K::Pause},
                                                           {"Ctrl+Alt+Del", K::SendCtrlAltDel}};
  // The card's right edge in screen coordinates, taken before any button moves the cursor.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  bool first = true;
  // Wraps to a new line when the next button would pass the card's edge.
  auto place = [&](std::string_view text) {
    if (first) {
      first = false;
      return;
    }
    push_face(Face::Small);
    // The button's width is estimated as its small-face text width plus 18. For example, text 60
    // wide gives 78: with the cursor at 500 and the edge at 560, 578 passes the edge, so the
    // button starts a new line.
    float wdt = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 18;
    pop_face();
    w::same_line();
    if (ImGui::GetCursorScreenPos().x + wdt > right) ImGui::NewLine();
  };
  for (const auto& [text, kind] : kSimple) {
    place(text);
    if (w::button(text, true)) chosen = hk::Action::simple(kind);
  }
  for (size_t d = 0; d < hk::kDirectionCount; ++d) {
    auto dir = static_cast<hk::Direction>(d);
    std::string text = fmt::format("Go {}", hk::name(dir));
    place(text);
    if (w::button(text, true)) chosen = hk::Action::towards(dir);
  }
  std::vector<std::pair<std::string, std::string>> targets, drivers;
  for (const auto& [id, info] : peers) {
    // A peer is a Go-to target when it has monitors, laid-out screens, or accepts input.
    // Separately, it can be a driver when it is extending.
    if (!info.monitors.empty() || !marrowvane_core::geometry::layout_screens(info).empty() || info.accepts_input) {
      targets.emplace_back(info.name, id);
    }
    if (info.extending) drivers.emplace_back(info.name, id);
  }
  const std::vector<HotkeyTarget> go_to = sorted(std::move(targets));
  const std::vector<HotkeyTarget> screen_for = sorted(std::move(drivers));
  // "Go to…" appears only when there is a target. "Be a screen for…" always appears, and its
  // submenu is told whether any driver exists.
  if (!go_to.empty()) {
    place("Go to…");
    if (w::button("Go to…", true)) ImGui::OpenPopup("go_to_menu");
    if (ImGui::BeginPopup("go_to_menu")) {
      go_to_submenu(go_to, chosen);
      ImGui::EndPopup();
    }
  }
  place("Be a screen for…");
  if (w::button("Be a screen for…", true)) ImGui::OpenPopup("screen_for_menu");
  w::hover_text(
      "Make this computer a screen for another: it asks that machine for a screen of its own and shows it full "
      "screen, the way an external monitor does.");
  if (ImGui::BeginPopup("screen_for_menu")) {
    be_screen_for_submenu(screen_for, chosen, !screen_for.empty());
    ImGui::EndPopup();
  }
}

void hotkeys_section(Section& s) {
  const Palette& p = palette();
  const Devices& known = s.view.engine.known;
  const auto os = s.view.facts.os;
  const auto& mine = s.copy.hotkeys;
  w::hint("Ctrl+Alt+Esc always brings the pointer home. Anything else is yours to choose: a chord here works wherever "
          "the pointer is, and never reaches the computer it is on.");
  ImGui::Dummy(ImVec2(0, 6));
  push_face(Face::Small);
  // Both notes are placed at the longer note's width, so "Built in" starts where "Replaced below"
  // would and the notes line up.
  const float note_w = ImGui::CalcTextSize("Replaced below").x;
  const float remove_w = ImGui::CalcTextSize("Remove").x + 18;
  pop_face();
  for (size_t i = 0; i < 2; ++i) {
    const auto& [chord, action] = builtin(i);
    const hk::Chord c = chord;
    // A built-in is shown struck through when one of the user's hotkeys uses the same chord.
    bool replaced = std::any_of(mine.begin(), mine.end(), [&c](const hk::Hotkey& h) { return h.chord == c; });
    // Built-ins take ids 0 and 1 and the user's rows take 100 upward, so the widget ids of the two
    // lists never collide.
    ImGui::PushID(static_cast<int>(i));
    chord_and_action(hk::label(chord, os), action_label(action, known), replaced);
    at_right(note_w, [&] {
      w::small_label(replaced ? "Replaced below" : "Built in", p.text_secondary);
      w::hover_text("Bound out of the box, so it works without setting anything up first. Give the same chord an "
                    "action below to take the key back.");
    });
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 6));
  // The removal waits until the loop is done, so `mine` is not changed while it is being drawn.
  // The lambda re-checks the index against the config it is handed, and an index past its end
  // erases nothing.
  std::optional<size_t> remove;
  for (size_t i = 0; i < mine.size(); ++i) {
    ImGui::PushID(static_cast<int>(i + 100));
    chord_and_action(hk::label(mine[i].chord, os), action_label(mine[i].action, known), false);
    at_right(remove_w, [&] {
      if (w::button("Remove", true)) remove = i;
    });
    // When `hk::taken` gives a reason for this chord on this system, that reason is shown under
    // the row in the warning colour.
    if (auto why = hk::taken(mine[i].chord, os)) w::small_label(*why, p.warning);
    ImGui::PopID();
  }
  if (remove) {
    const size_t i = *remove;
    s.link.change_config([i](Config& c) {
      if (i < c.hotkeys.size()) c.hotkeys.erase(c.hotkeys.begin() + static_cast<ptrdiff_t>(i));
    });
  }
  if (!mine.empty()) ImGui::Dummy(ImVec2(0, 6));
  auto& recording = s.state.recording;
  // When nothing is being recorded, only the chooser draws. Picking an action stores it, drops any
  // chord left from an earlier recording, and asks the core to record. The early return keeps the
  // chooser and the prompt from ever drawing in the same frame.
  if (!recording) {
    w::small_label("Add a hotkey for…", p.text_muted);
    std::optional<hk::Action> chosen;
    hotkey_actions_menu(chosen, s.view.engine.peers);
    if (chosen) {
      recording = std::move(chosen);
      s.link.clear_recorded();
      s.link.send(ipc::Request::StartRecording{});
    }
    return;
  }
  // When a recorded chord has arrived, the core's copy is cleared and a refresh is forced. Any
  // user hotkey with the same chord is then erased before the new one is appended, so each chord
  // maps to at most one of the user's hotkeys.
  if (auto chord = s.link.take_recorded()) {
    s.link.send(ipc::Request::ClearRecorded{});
    s.link.force_refresh();
    hk::Hotkey made{*chord, *recording};
    recording.reset();
    s.link.change_config([made](Config& c) {
      std::erase_if(c.hotkeys, [&made](const hk::Hotkey& h) { return h.chord == made.chord; });
      c.hotkeys.push_back(made);
    });
    return;
  }
  // While the core waits for keys, the prompt names the chosen action. Cancel drops the action and
  // stops the recording on the core's side.
  w::small_label(fmt::format("Press the keys for \"{}\" now…", action_label(*recording, known)), p.info);
  if (w::button("Cancel", true)) {
    recording.reset();
    s.link.cancel_recording();
  }
}

}  // namespace marrowvane::ui::settings
