/*
 * Runs the first-run setup wizard. setup_state reduces the core's view to a SetupState each frame,
 * welcome_step picks the starting Wizard from it and an optional welcome word, advance moves a
 * live Wizard on as permissions are granted or a computer connects, and setup_page draws the
 * current step and applies its buttons. Steps are 0 for permissions, 1 for finding another
 * computer and 2 for trying the pointer crossing, and the Wizard lives in app.wizard between
 * frames. setup_frame calls state, advance and page in that order. Once setup is done it drops the
 * wizard and queues a config change that records welcome_done.
 */
#include "app/ui/views/setup.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/adding_texts.h"
#include "app/ui/views/computers.h"
#include "app/ui/widgets.h"
#include "core/device.h"
#include "core/geometry/screens.h"
#include "core/identity.h"
#include "core/layout/placed.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace mc = marrowvane_core;
using GRect = mc::geometry::Rect;

namespace {

// Packs the four 8-bit channels into ImGui's 32-bit colour.
ImU32 im_colour(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Bounds of the first placed entry with this id, in layout coordinates. Returns nullopt when that
// computer is not placed, so callers skip it or fall back.
std::optional<GRect> placed_bounds(const ipc::View& view, const std::string& id) {
  for (const auto& p : view.engine.placed) {
    if (p.info.id == id) return mc::layout::Placed(p.info, p.offset).bounds();
  }
  return std::nullopt;
}

// A placed computer's name as the computers list gives it, its key beside a namesake; the key
// alone when it has no name.
std::string placed_name(const ipc::View& view, const mc::device::DeviceInfo& info) {
  if (mc::utf8::trim(info.name).empty()) return std::string(mc::identity::short_(info.id));
  return w::told_apart(view.rows, info.id, info.name, view.engine.local.name);
}

}  // namespace

// Reduces the view to what setup shows: which permissions to ask for, this computer's placed rect,
// the first usable connected neighbour with its rect and side, and the computer the pointer is on.
// Overrides for a welcome word are applied last, so they win over the real state.
SetupState setup_state(const ipc::View& view, std::optional<std::string_view> welcome) {
  using mc::device::Os;
  SetupState s;
  const auto& e = view.engine;
  Os os = view.facts.os;
  // Access codes are 0 for nothing to show, 1 for still needed and 2 for granted and shown as
  // Allowed. Input is needed whenever capture is not running. Only macOS turns a running capture
  // into 2, and an Unknown OS leaves the default.
  if (os != Os::Unknown) s.input_access = !view.status.capture_running ? 1 : os == Os::MacOs ? 2 : 0;
  // Screen access is 1 whenever the capture reports a missing permission on any OS. It is 2 only
  // when the capture is ready on macOS, and otherwise keeps its default.
  if (view.status.screen_capture.kind == ipc::Capture::Kind::PermissionMissing) {
    s.screen_access = 1;
  } else if (view.status.screen_capture.kind == ipc::Capture::Kind::Ready && os == Os::MacOs) {
    s.screen_access = 2;
  }
  // Where the question of raised rights does not apply (no answer at all), it asks nothing.
  s.not_elevated = !view.config.run_elevated && view.facts.elevated == false;
  // When this computer is not placed, here stays default and the others and side below are left
  // unset.
  std::optional<GRect> here = placed_bounds(view, e.local.id);
  if (here) s.here = *here;
  // Takes the first row, in list order, that is online, known as a peer, has screens or accepts
  // input, and is placed. The break below stops at it.
  if (!view.rows.empty() && !e.peers.empty()) {
    for (const auto& row : view.rows) {
      auto peer = e.peers.find(row.id);
      if (!row.online || peer == e.peers.end() || e.placed.empty()) continue;
      const auto& d = peer->second;
      // A peer with no monitors, no layout screens and no input has nothing to cross to, so it is
      // passed over.
      if (d.monitors.empty() && mc::geometry::layout_screens(d).empty() && !d.accepts_input) continue;
      std::optional<GRect> there = placed_bounds(view, row.id);
      if (!there) continue;
      s.neighbour = w::told_apart(view.rows, row.id, row.name, e.local.name);
      s.there = *there;
      if (here) {
        // others holds every other placed computer, for the map. It is only filled when both rects
        // are known.
        std::vector<MapComputer> others;
        for (const auto& p : e.placed) {
          if (p.info.id == e.local.id || p.info.id == row.id) continue;
          others.push_back({mc::layout::Placed(p.info, p.offset).bounds(), placed_name(view, p.info)});
        }
        s.others = std::move(others);
        // Centre offsets are divided by half the summed sizes, so boxes of different sizes compare
        // fairly. Example: here {0,0,1920,1080} and there {1920,-180,2560,1440} give dx =
        // (3200-960)/2240 = 1.0 and dy = (540-540)/1260 = 0.
        double dx = ((double(s.there.x) + s.there.w / 2.0) - (double(s.here.x) + s.here.w / 2.0)) /
                    (std::max(double(s.here.w) + s.there.w, 1.0) / 2);
        double dy = ((double(s.there.y) + s.there.h / 2.0) - (double(s.here.y) + s.here.h / 2.0)) /
                    (std::max(double(s.here.h) + s.there.h, 1.0) / 2);
        // The larger axis wins, and a tie goes horizontal. The codes are 0 left, 1 right, 2 above
        // (smaller y) and 3 below, matching edge_word, so the example gives side 1.
        if (std::abs(dx) >= std::abs(dy)) {
          s.side = dx >= 0 ? 1 : 0;
        } else {
          s.side = dy < 0 ? 2 : 3;
        }
      }
      break;
    }
  }
  // In remote mode the pointer is on another computer, and pointer_on names it. It falls back to
  // the short key when the target is not among the peers. advance copies it into crossed_with on
  // step 2.
  if (e.mode.kind == mc::engine::Mode::Kind::Remote) {
    auto it = e.peers.find(e.mode.target);
    s.pointer_on = it != e.peers.end() ? w::told_apart(view.rows, e.mode.target, it->second.name, e.local.name)
                                       : std::string(mc::identity::short_(e.mode.target));
  }
  // The try and crossed words show the trying step with a sample neighbour when none is really
  // connected. The sample sits to the right and 180 px higher, and an unplaced here gets a
  // 1920×1080 rect at the origin. others is set empty so the map is still drawn.
  if (welcome && (*welcome == "try" || *welcome == "crossed") && !s.neighbour) {
    s.neighbour = "Studio";
    if (!here) s.here = GRect{0, 0, 1920, 1080};
    s.there = GRect{s.here.x + s.here.w, s.here.y - 180, 2560, 1440};
    s.others = std::vector<MapComputer>{};
    s.side = 1;
  }
  // The permissions word forces both cards to Needed, but only when nothing needs attention
  // already. This lets the permissions step be shown on a computer that needs nothing.
  if (welcome && *welcome == "permissions" && s.screen_access != 1 && !s.not_elevated && s.input_access != 1) {
    s.input_access = 1;
    s.screen_access = 1;
  }
  return s;
}

// Maps the welcome word to a start. network, elsewhere and install open step 1 with choice 0, 1 or
// 2. try opens step 2, and crossed opens step 2 already crossed, naming the neighbour or else the
// pointer's computer. Any other word, or none, starts on permissions only when something needs
// attention.
Wizard welcome_step(const SetupState& s, std::optional<std::string_view> welcome) {
  Wizard wz;
  // Starts from the present state, so advance jumps ahead only on a connection made after this.
  wz.was_connected = s.neighbour.has_value();
  std::string_view v = welcome.value_or("");
  if (v == "network" || v == "elsewhere" || v == "install") {
    wz.step = 1;
    wz.choice = v == "network" ? 0 : v == "elsewhere" ? 1 : 2;
  } else if (v == "try") {
    wz.step = 2;
  } else if (v == "crossed") {
    wz.step = 2;
    wz.crossed_with = s.neighbour ? s.neighbour : s.pointer_on;
  } else {
    bool attention = s.input_access == 1 || s.screen_access == 1 || s.not_elevated;
    wz.step = attention ? 0 : 1;
    wz.permissions_step = attention;
  }
  return wz;
}

// Setup starts on any non-empty welcome word, or on a first run with no paired computers.
bool starts_setup(const ipc::View& view, std::optional<std::string_view> welcome) {
  return (welcome && !welcome->empty()) || (!view.config.welcome_done && view.config.paired.empty());
}

namespace {

// Past the permissions: to trying it when a computer is connected already (it was found, so
// asking where it is would go back), else to finding one.
void leave_permissions(Wizard& wz, const SetupState& s) { wz.step = s.neighbour ? 2 : 1; }

}  // namespace

// Called every frame before drawing, so the step follows changes in the state.
void advance(Wizard& wz, const SetupState& s) {
  bool attention = s.input_access == 1 || s.screen_access == 1 || s.not_elevated;
  // A card turned to "Allowed" stays for the user to see; a need that simply went (input capture
  // that was not running yet when the steps were made, where nothing is ever allowed) leaves
  // nothing to show, and the step goes with it.
  bool allowed_shown = s.input_access == 2 || s.screen_access == 2;
  // On step 0 a need keeps the step and marks it a permissions step. With nothing needed the step
  // is left, unless it already was a permissions step showing an Allowed card, which then waits
  // for Continue.
  if (wz.step == 0) {
    if (attention) {
      wz.permissions_step = true;
    } else if (!wz.permissions_step || !allowed_shown) {
      wz.permissions_step = false;
      leave_permissions(wz, s);
    }
  }
  bool connected = s.neighbour.has_value();
  // The jump from finding to trying happens only on the frame a connection first appears. That
  // way, going Back from step 2 while still connected stays on step 1.
  if (wz.step == 1 && connected && !wz.was_connected) wz.step = 2;
  wz.was_connected = connected;
  // On step 2 the first computer the pointer reaches becomes crossed_with. It stays set until Back
  // resets it, even after the pointer comes home.
  if (wz.step == 2 && !wz.crossed_with) wz.crossed_with = s.pointer_on;
}

namespace setup {

namespace {

void spinner_row(std::string_view text) {
  w::spinner();
  ImGui::SameLine();
  w::small_label(text, palette().text_secondary);
}

}  // namespace

void waiting_for_browser() { spinner_row("Waiting for the browser"); }

void looking_row() { spinner_row("Looking on this network…"); }

// A green dot in front of the signed-in account's name.
void account_line(std::string_view who) {
  const Palette& p = palette();
  push_face(Face::Body);
  // Only the height is taken from the body face, and the face is popped again at once.
  const float line = ImGui::GetTextLineHeight();
  pop_face();
  // The dot's cell is as tall as the text beside it, so the dot sits level with it.
  ImGui::Dummy(ImVec2(9, line));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // The dot is centred in the 9 px cell, and its 3.5 radius keeps it inside.
  ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
  ImGui::GetWindowDrawList()->AddCircleFilled(c, 3.5f, im_colour(p.success), 12);
  w::record_shape("dot", "", Rect{c.x - 3.5f, c.y - 3.5f, c.x + 3.5f, c.y + 3.5f}, p.success);
  ImGui::SameLine();
  w::label(who, p.text);
}

namespace {

void heading(std::string_view text) { w::heading(text, palette().text); }

void body_text(std::string_view text) { w::small_label(text, palette().text_secondary); }

using w::space;

// One permission: its title and tag, what it is for and, while it is still needed, the button
// that has the core ask the system, with what to do next under it.
struct Permission {
  std::string_view title;
  std::string_view tag;
  Rgba colour;
  std::string_view explanation;
  // The button shows only when needed is set and request holds a value.
  bool needed = false;
  std::string_view button;
  bool accent = false;
  std::string_view next;
  // The request the button queues in the outbox. With nullopt the card never shows a button.
  std::optional<ipc::Request> request;
};

// Clicking the button only queues the request; the core does the asking. The next-step text
// appears under the button only while the button is shown.
void permission_card(App& app, const Permission& c) {
  const Palette& p = palette();
  computers::state_card(false, false, [&] {
    computers::dot_column(c.colour, [&] {
      w::action_row([&] { w::semibold(c.title, p.text); }, [&] { w::small_label(c.tag, c.colour); });
      w::hint(c.explanation);
      if (!c.needed || !c.request) return;
      space(4);
      if (w::button(c.button, true, c.accent)) app.outbox.push_back(*c.request);
      w::small_label(c.next, p.text_muted);
    });
  });
}

// While needed, the card uses the warning colour and the accented button. Once allowed it turns
// green and drops the button.
void accessibility_card(App& app, bool allowed) {
  const Palette& p = palette();
  permission_card(app, {"Accessibility", allowed ? "Allowed" : "Needed", allowed ? p.success : p.warning,
                        "Lets Marrowvane read this computer's mouse and keyboard, and lets your other computers drive "
                        "it.",
                        !allowed, "Open System Settings", true,
                        "Turn on Marrowvane in the list that opens, then come back here.",
                        ipc::Request::RequestPermissions{}});
}

// While not allowed, the card uses a muted colour and an unaccented button. Once allowed it turns
// green.
void screen_recording_card(App& app, bool allowed) {
  const Palette& p = palette();
  permission_card(app, {"Screen Recording", allowed ? "Allowed" : "Optional", allowed ? p.success : p.text_muted,
                        "Only for watching this computer's screen from another computer or a phone. Everything else "
                        "works without it.",
                        !allowed, "Allow screen recording", false,
                        "Turn on Marrowvane in the list that opens, then quit and reopen Marrowvane.",
                        ipc::Request::RequestScreenCapture{}});
}

// An information-only card. needed is false and there is no request, so it shows no button.
void administrator_card(App& app) {
  permission_card(app, {"Apps that run as administrator", "Good to know", palette().text_muted,
                        "Installers, some games and the Task Manager take input only from a program that also runs as "
                        "administrator. If you use them on this PC, switch on Run as administrator under Settings → "
                        "Application. It can wait.",
                        false, {}, false, {}, std::nullopt});
}

// second picks the edge name, otherwise the phrase relating the two computers. Any code above 2
// reads as bottom or below, so callers skip 255 themselves.
std::string_view edge_word(uint8_t side, bool second) {
  switch (side) {
    case 0:
      return second ? "left" : "to the left of";
    case 1:
      return second ? "right" : "to the right of";
    case 2:
      return second ? "top" : "above";
    default:
      return second ? "bottom" : "below";
  }
}

// Step 0. With cards false, only the heading and text are drawn. A card is drawn for each access
// code that is not 0, and for not_elevated. Windows with input 0 gets the heading saying there is
// nothing to allow.
void permissions(App& app, const ipc::View& view, const SetupState& s, bool cards) {
  bool windows = view.facts.os == mc::device::Os::Windows;
  if (windows && s.input_access == 0) {
    heading("One thing to know about Windows");
    body_text("There is nothing to allow on Windows.");
  } else {
    heading("Allow Marrowvane on this computer");
    body_text(
        "Your computer asks before an app may use its mouse and keyboard. This page notices by itself once you have "
        "allowed it.");
  }
  space(14);
  if (!cards) return;
  if (!(windows && s.input_access == 0) && s.input_access != 0) {
    accessibility_card(app, s.input_access == 2);
    space(5);
  }
  if (s.screen_access != 0) {
    screen_recording_card(app, s.screen_access == 2);
    space(5);
  }
  if (s.not_elevated) {
    administrator_card(app);
    space(5);
  }
}

// The status text of a found computer and its colour.
std::pair<std::string, Rgba> found_status(const mc::rows::Row& row, std::string_view name) {
  const Palette& p = palette();
  using mc::rows::Pending;
  if (row.online) return {"Connected", p.success};
  if (row.pending == Pending::Request) {
    return {row.words ? fmt::format("Waiting for Allow over there · {}", *row.words) : "Waiting for Allow over there",
            p.accent};
  }
  if (row.pending == Pending::Confirming) {
    std::string waiting = fmt::format("Waiting for {} to confirm the words", name);
    return {row.words ? fmt::format("{} · {}", waiting, *row.words) : waiting, p.accent};
  }
  if (row.pending == Pending::Asking) {
    if (row.introduced_by) return {fmt::format("Introduced by {}", *row.introduced_by), p.accent};
    return {row.words ? fmt::format("Asking to connect · {}", *row.words) : "Asking to connect", p.accent};
  }
  if (row.needs_update) return {"Runs a Marrowvane this one cannot talk to", p.danger};
  if (row.refusal) return {"Turned down last time", p.danger};
  return {fmt::format("{}key {}", row.os_label.empty() ? "" : row.os_label + " · ", mc::identity::short_(row.id)),
          p.warning};
}

struct FoundSlots {
  std::optional<std::string> allow, pair, cancel;
};

// The pairing buttons of a found computer, at the right of its card.
void pairing_buttons(const mc::rows::Row& row, const ipc::View& view, FoundSlots& out) {
  using mc::rows::Pending;
  // next puts each button after the first on the same line.
  bool first = true;
  auto next = [&] {
    if (!first) ImGui::SameLine();
    first = false;
  };
  // Allow shows only while the core holds a pair request from this row.
  if (row.pending == Pending::Asking && view.status.pair_requests.count(row.id)) {
    next();
    if (w::button("Allow", true, true)) out.allow = row.id;
  }
  // Pair shows for nearby untrusted computers with nothing pending and a usable version. It also
  // shows for computers that dropped this one, under the same pending and version rules. Clicks
  // only store the row id in out, and adding sends the requests after all cards are drawn.
  if (!row.pending && !row.needs_update && ((row.nearby && !row.trust) || row.dropped_us)) {
    next();
    if (w::button("Pair", true, true)) out.pair = row.id;
  }
  if (row.pending == Pending::Request) {
    next();
    if (w::button("Cancel", true)) out.cancel = row.id;
  }
}

void found_card(const mc::rows::Row& row, const ipc::View& view, FoundSlots& out) {
  // Named, not bound: clang 14 lambdas cannot capture structured bindings.
  const auto found = found_status(row, w::told_apart(view.rows, row.id, row.name, view.engine.local.name));
  const std::string& text = found.first;
  const Rgba colour = found.second;
  // Scopes ids by the row id, so the Pair, Allow and Cancel buttons of different cards stay apart.
  ImGui::PushID(row.id.data(), row.id.data() + row.id.size());
  computers::state_card(false, false, [&] {
    computers::dot_column(colour, [&] {
      w::action_row(
          [&] {
            w::semibold(row.name, palette().text);
            w::small_label(text, colour);
          },
          [&] { pairing_buttons(row, view, out); });
    });
  });
  ImGui::PopID();
}

// The product's host name as a link to its download page, and the button that copies the
// address; "Copied" stays once it was used.
void download_link(App& app, bool& copied) {
  // The bare host is what is shown. Hovering, opening and copying all use the full download
  // address.
  static constexpr std::string_view kHost = "marrowvane.app";
  static const std::string kDownload = "https://marrowvane.app/download";
  const Palette& p = palette();
  push_face(Face::Body);
  ImVec2 ts = ImGui::CalcTextSize(kHost.data(), kHost.data() + kHost.size());
  ImGui::AlignTextToFramePadding();
  ImVec2 at = ImGui::GetCursorScreenPos();
  // An invisible button the size of the text makes it clickable, and the text is drawn over it at
  // the same spot.
  bool opened = ImGui::InvisibleButton("##download", ts);
  bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddText(at, im_colour(p.accent), kHost.data(), kHost.data() + kHost.size());
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    dl->AddLine(ImVec2(at.x, at.y + ts.y), ImVec2(at.x + ts.x, at.y + ts.y), im_colour(p.accent), 1.0f);
  }
  pop_face();
  w::record_shape("link", kHost, Rect{at.x, at.y, at.x + ts.x, at.y + ts.y}, p.accent);
  w::hover_text(kDownload);
  // Opens only when the app was given an opener.
  if (opened && app.settings.open) app.settings.open(kDownload);
  w::same_line();
  // copied is the Wizard's link_copied, so Copied persists across frames.
  if (w::button(copied ? "Copied" : "Copy link", true)) {
    ImGui::SetClipboardText(kDownload.c_str());
    copied = true;
  }
}

// A card that sets wz.choice when clicked. A click counts anywhere on the card outside any item,
// in this window or its children, and value also seeds the ID so the three cards stay apart.
void choice_card(App& app, Wizard& wz, uint8_t value, std::string_view title, std::string_view description) {
  const Palette& p = palette();
  ImGui::PushID(value);
  computers::state_card(true, wz.choice == value, [&] {
    w::semibold(title, p.text);
    w::small_label(description, p.text_secondary);
  });
  ImGui::PopID();
  // Rect of the card just drawn, used for the hover and click test below.
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  w::record_shape("choice", title, Rect{a.x, a.y, b.x, b.y}, p.surface);
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseHoveringRect(a, b) &&
      !ImGui::IsAnyItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) wz.choice = value;
  }
  (void)app;
}

// Step 1. Until a place is chosen (choice 255) only the three cards show. After that comes a hint
// for the choice, then the list of found computers.
void adding(App& app, Wizard& wz, const ipc::View& view) {
  const Palette& p = palette();
  heading("Where is your other computer?");
  body_text("Marrowvane has to be running on both.");
  space(12);
  choice_card(app, wz, 0, "On this network", "The same Wi-Fi or wired network as this computer.");
  space(5);
  choice_card(app, wz, 1, "Somewhere else", "At home while you are at work, say, or on another network.");
  space(5);
  choice_card(app, wz, 2, "Not installed there yet", "Get Marrowvane for it first.");
  space(5);
  if (wz.choice == 255) return;
  space(10);
  if (wz.choice == 0) {
    w::hint("It appears below by itself once Marrowvane is running on it. Pair asks the person at it to let this "
            "computer in: click Allow over there.");
  } else if (wz.choice == 2) {
    w::hint("Marrowvane for Mac and Windows is on its website:");
    space(4);
    download_link(app, wz.link_copied);
    space(8);
    w::hint("Once it is running there, it appears below by itself if it is on this network. If it is somewhere else, "
            "choose that above.");
  } else {
    // Without an account, what this copy cannot do comes first, then what works instead.
    if (view.account.state == ipc::AccountState::Unconfigured)
      w::small_label("Signing in to an account is not available in this copy of Marrowvane.", p.warning);
    w::hint(elsewhere_hint(AddingPlace::SetupStep, view.account.state));
    space(8);
    // Each account state gets its own control. Unconfigured shows nothing more. Signed out shows a
    // sign-in button and the last error. Signing in shows a spinner, and signed in shows the
    // account line.
    switch (view.account.state) {
      case ipc::AccountState::Unconfigured:
        break;
      case ipc::AccountState::SignedOut:
        if (w::button("Sign in with Google", false, true)) app.outbox.push_back(ipc::Request::SignIn{});
        if (view.account.error) {
          space(4);
          w::small_label(w::capitalize(*view.account.error), p.danger);
        }
        break;
      case ipc::AccountState::SigningIn:
        waiting_for_browser();
        w::hint("Finish signing in on the page that opened, then come back here.");
        break;
      case ipc::AccountState::SignedIn:
        account_line(view.account.who);
        w::hint("Now sign in on the other computer with the same account. It appears here by itself.");
        break;
    }
  }
  space(8);
  FoundSlots slots;
  bool any = false;
  // Lists rows that are connected, mid-pairing, or nearby and untrusted.
  for (const auto& row : view.rows) {
    if (!(row.online || row.pending || (row.nearby && !row.trust))) continue;
    any = true;
    found_card(row, view, slots);
    space(5);
  }
  // Requests are sent after the loop, from the slots the cards filled.
  if (slots.pair) app.outbox.push_back(ipc::Request::RequestPairing{*slots.pair});
  if (slots.cancel) app.outbox.push_back(ipc::Request::CancelPending{*slots.cancel});
  if (slots.allow) {
    app.outbox.push_back(ipc::Request::AnswerRequest{.id = *slots.allow, .answer = ipc::AnswerKind::Allow});
  }
  // The searching note appears only when nothing is listed and the choice is not elsewhere.
  if (!any && wz.choice != 1) {
    looking_row();
    w::hint("Not showing up? Both have to be on the same network, and some guest and office Wi-Fi keeps computers "
            "apart. Somewhere else works then.");
  }
}

// The small map of the layout: every computer fitted into the area, this one and the
// neighbour tinted, the edge to push across marked.
void small_map(const SetupState& s) {
  // Needs s.others and s.neighbour. trying calls this only with others set, and setup_state sets
  // others only together with a neighbour.
  const Palette& p = palette();
  float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(ImVec2(width, 120));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, im_colour(p.inset), 6);
  w::record_shape("setup map", "", Rect{a.x, a.y, b.x, b.y}, p.inset);
  std::vector<GRect> all;
  for (const auto& o : *s.others) all.push_back(o.rect);
  all.push_back(s.here);
  all.push_back(s.there);
  // Bounding box of all rects in layout coordinates.
  double x0 = 1e18, y0 = 1e18, x1 = -1e18, y1 = -1e18;
  for (const auto& r : all) {
    x0 = std::min(x0, double(r.x));
    y0 = std::min(y0, double(r.y));
    x1 = std::max(x1, double(r.x) + r.w);
    y1 = std::max(y1, double(r.y) + r.h);
  }
  // Spans under 2 become 1, avoiding division by zero and huge scales.
  double span_x = x1 - x0 < 2 ? 1 : x1 - x0, span_y = y1 - y0 < 2 ? 1 : y1 - y0;
  // Leaves a 12 px margin on each side.
  double room_x = std::max(1.0, double(b.x - a.x) - 24), room_y = std::max(1.0, double(b.y - a.y) - 24);
  // One scale for both axes keeps the shapes' proportions, and the drawing is centred in the spare
  // room. Example: the here and there pair above spans 4480×1440. In a 516×120 map the room is
  // 492×96, so scale = min(0.110, 0.0667) = 0.0667. The drawing is then 298.7 px wide, starting
  // 96.7 px past the margin.
  double scale = std::min(room_x / span_x, room_y / span_y);
  double off_x = a.x + 12 + (room_x - span_x * scale) / 2, off_y = a.y + 12 + (room_y - span_y * scale) / 2;
  // Each rect is inset 1.5 px, so touching screens still show a gap between their borders.
  auto place = [&](const GRect& r) {
    return Rect{float(off_x + (r.x - x0) * scale + 1.5), float(off_y + (r.y - y0) * scale + 1.5),
                    float(off_x + (r.x + double(r.w) - x0) * scale - 1.5),
                    float(off_y + (r.y + double(r.h) - y0) * scale - 1.5)};
  };
  auto box = [&](const Rect& r, Rgba fill, Rgba border, std::string_view name, std::string_view kind) {
    dl->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), im_colour(fill), 4);
    dl->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), im_colour(border), 4, 0, 1.0f);
    if (!name.empty()) {
      push_face(Face::Small);
      ImVec2 ts = ImGui::CalcTextSize(name.data(), name.data() + name.size());
      // A name wider than its box is cut at the box rather than written over its neighbours.
      const ImVec4 clip(r.x0, r.y0, r.x1, r.y1);
      dl->AddText(nullptr, 0, ImVec2(r.cx() - ts.x / 2, r.cy() - ts.y / 2), im_colour(p.text), name.data(),
                  name.data() + name.size(), 0, &clip);
      pop_face();
    }
    w::record_shape(kind, name, r, fill);
  };
  // Others are drawn first, then the neighbour, then this computer on top.
  for (const auto& o : *s.others) box(place(o.rect), p.surface, p.border, o.name, "other");
  box(place(s.there), mix(p.panel, p.success, 0.16f), p.success, *s.neighbour, "neighbour");
  Rect here = place(s.here);
  box(here, mix(p.panel, p.accent, 0.16f), p.accent, "This computer", "here");
  // 255 means no side was worked out, so no edge is marked. Otherwise the line sits on this
  // computer's edge facing the neighbour.
  if (s.side != 255) {
    ImVec2 from, to;
    switch (s.side) {
      case 0:
        from = {here.x0, here.y0}, to = {here.x0, here.y1};
        break;
      case 1:
        from = {here.x1, here.y0}, to = {here.x1, here.y1};
        break;
      case 2:
        from = {here.x0, here.y0}, to = {here.x1, here.y0};
        break;
      default:
        from = {here.x0, here.y1}, to = {here.x1, here.y1};
    }
    dl->AddLine(from, to, im_colour(p.accent), 3);
    w::record_shape("edge", edge_word(s.side, true), Rect{from.x, from.y, to.x, to.y}, p.accent);
  }
}

// Step 2. Once crossed, it shows a check mark and the destination. Otherwise it shows where the
// neighbour is, the map when others is set, the instruction, and the first blocker among paused
// sharing, missing Accessibility and a capture error.
void trying(Wizard& wz, const ipc::View& view, const SetupState& s) {
  const Palette& p = palette();
  if (wz.crossed_with) {
    ImGui::Dummy(ImVec2(22, 22));
    ImVec2 a = ImGui::GetItemRectMin();
    ImVec2 c(a.x + 11, a.y + 11);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, 11, im_colour(p.success), 24);
    dl->AddLine(ImVec2(c.x - 5, c.y + 0.5f), ImVec2(c.x - 1.5f, c.y + 4), IM_COL32_WHITE, 2.2f);
    dl->AddLine(ImVec2(c.x - 1.5f, c.y + 4), ImVec2(c.x + 5.5f, c.y - 4), IM_COL32_WHITE, 2.2f);
    ImGui::SameLine(0, 4);
    heading(fmt::format("You are on {}", *wz.crossed_with));
    space(4);
    body_text("The pointer crossed, and the keyboard went with it. Push it back the same way to come home. What you "
              "copy on one can be pasted on the other.");
    space(8);
    w::hint("To move a computer to another edge, drag it in the layout.");
    return;
  }
  heading("Try it");
  if (!s.neighbour) {
    body_text("No computer is connected yet. Go back a step to add one.");
    return;
  }
  // Side 255 gives wording without a direction.
  body_text(s.side == 255 ? fmt::format("{} is connected.", *s.neighbour)
                          : fmt::format("{} is {} this computer.", *s.neighbour, edge_word(s.side, false)));
  if (s.others) {
    space(10);
    small_map(s);
  }
  space(10);
  w::semibold(s.side == 255
               ? fmt::format("Push the pointer off the edge of your screen where {} is in the layout.", *s.neighbour)
               : fmt::format("Push the pointer off the {} edge of your screen now.", edge_word(s.side, true)),
           p.accent);
  space(4);
  if (!view.config.enabled) {
    w::small_label("Sharing is paused. Switch it on at the top right first.", p.warning);
  } else if (s.input_access == 1) {
    w::small_label("It cannot cross until Accessibility is allowed.", p.warning);
  } else if (view.status.capture_error) {
    w::small_label("This computer's own mouse cannot be read here, so it cannot cross from this one.", p.warning);
  } else {
    w::hint("To put it at another edge, drag it in the layout once you finish.");
  }
}

}  // namespace

// Draws one step in a centred column up to 540 px wide: the step count, the step's box and a row
// of navigation buttons. Then it applies the clicked button to wz or sets done.
void setup_page(App& app, Wizard& wz, const ipc::View& view, const SetupState& s, bool& done, bool permission_cards) {
  const Palette& p = palette();
  float avail = ImGui::GetContentRegionAvail().x;
  float column = std::min(540.0f, avail);
  float left = std::floor((avail - column) / 2);
  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(origin.x + left, origin.y));
  ImGui::BeginGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The content and work rects are narrowed, so anything sized from the available width keeps to
  // the column. Both are restored before EndGroup.
  float old_content = window->ContentRegionRect.Max.x, old_work = window->WorkRect.Max.x;
  window->ContentRegionRect.Max.x = origin.x + left + column;
  window->WorkRect.Max.x = origin.x + left + column;
  space(20);
  // The step count includes the permissions step only when it was shown. Example: with it, step 2
  // reads 3 of 3; without it, step 1 reads 1 of 2.
  uint64_t total = wz.permissions_step ? 3 : 2;
  uint64_t number = wz.step == 0 ? 1 : wz.step + (wz.permissions_step ? 1 : 0);
  space(2);
  w::section_title(fmt::format("Setting up · step {} of {}", number, total));
  space(4);
  computers::boxed(
      computers::Margins{21, 21, 21, 21},
      [&] {
        switch (wz.step) {
          case 0:
            permissions(app, view, s, permission_cards);
            break;
          case 1:
            adding(app, wz, view);
            break;
          default:
            trying(wz, view, s);
        }
      },
      [&](ImDrawList* dl, ImVec2 a, ImVec2 b) {
        dl->AddRectFilled(a, b, im_colour(p.surface), 8);
        dl->AddRect(a, b, im_colour(p.border), 8, 0, 1.0f);
      });
  space(12);
  // Skip hides only on the last step after crossing. Back shows on trying, or on finding after a
  // permissions step. The primary button is greyed on permissions until input is no longer needed,
  // and on finding until a neighbour is connected.
  bool skip_shown = wz.step != 2 || !wz.crossed_with;
  bool back_shown = wz.step == 2 || (wz.step == 1 && wz.permissions_step);
  bool usable = wz.step == 0 ? s.input_access != 1 : wz.step == 1 ? s.neighbour.has_value() : true;
  std::string_view primary = wz.step == 2 ? "Finish" : "Continue";
  bool skip = false, back = false, next = false;
  float row_start = ImGui::GetCursorScreenPos().x;
  if (skip_shown) {
    skip = w::button("Skip setup", true);
    w::hover_text("Settings → Help shows it again");
  }
  // The navigation at the right end: on the same row when both fit, else on a row of its own.
  push_face(Face::Body);
  float back_w = back_shown ? ImGui::CalcTextSize("Back").x + 20 + ImGui::GetStyle().ItemSpacing.x : 0;
  pop_face();
  push_face(Face::Semibold);
  float primary_w = ImGui::CalcTextSize(primary.data(), primary.data() + primary.size()).x + 26;
  pop_face();
  // Nothing else is submitted after the skip button, so the last item's size is that button's.
  float skip_w = skip_shown ? ImGui::GetItemRectSize().x + ImGui::GetStyle().ItemSpacing.x : 0;
  // Example: widths of 90, 72 and 80 sum to 242, which is at most 540, so the row is shared.
  // Otherwise the cursor has already moved to a new line.
  if (skip_shown && skip_w + back_w + primary_w <= column) ImGui::SameLine();
  // Right-aligns Back and the primary button at the column's end, on whichever row they landed.
  ImGui::SetCursorScreenPos(ImVec2(row_start + column - back_w - primary_w, ImGui::GetCursorScreenPos().y));
  if (back_shown) {
    back = w::button("Back");
    ImGui::SameLine();
  }
  next = w::button(primary, false, true, usable);
  // A greyed button says what it waits for.
  if (!usable)
    w::hover_text(wz.step == 0 ? "Continue once Accessibility is allowed above"
                               : "Continue once another computer is connected: pair one here, or open Marrowvane there");
  space(20);
  window->ContentRegionRect.Max.x = old_content;
  window->WorkRect.Max.x = old_work;
  ImGui::EndGroup();
  // At most one action is applied, after the group is closed. Skip or Finish ends setup, and
  // Continue from permissions goes through leave_permissions. Back also clears crossed_with, so
  // the trying step asks again.
  if (skip) {
    done = true;
  } else if (next && wz.step == 2) {
    done = true;
  } else if (next && wz.step == 0) {
    leave_permissions(wz, s);
  } else if (next) {
    wz.step += 1;
  } else if (back) {
    if (wz.step == 2) {
      wz.step = 1;
    } else if (wz.step == 1 && wz.permissions_step) {
      wz.step = 0;
    }
    wz.crossed_with.reset();
  }
}

}  // namespace setup

// Stores the welcome word on app even when no wizard starts, and an empty word counts as none. A
// wizard starts only when the core is present, none runs yet and starts_setup agrees.
void start_setup(App& app, const ipc::View& view, bool core_here, std::optional<std::string_view> welcome) {
  if (welcome && welcome->empty()) welcome.reset();
  app.welcome = welcome ? std::optional<std::string>(*welcome) : std::nullopt;
  if (!core_here || app.wizard || !starts_setup(view, welcome)) return;
  app.wizard = welcome_step(setup_state(view, welcome), welcome);
}

// Starts over from the live state without a welcome word, replacing any running wizard, and shows
// the layout page.
void restart_setup(App& app, const ipc::View& view) {
  app.wizard = welcome_step(setup_state(view));
  app.page = Page::Layout;
}

void setup_frame(App& app, const ipc::View& view, std::optional<std::string_view> welcome) {
  if (!app.wizard) return;
  // State is rebuilt from the view every frame, so advance and the page always see current access
  // and connections.
  SetupState s = setup_state(view, welcome);
  advance(*app.wizard, s);
  bool done = false;
  // Permission cards are drawn on every OS but Linux, and on Linux only for the permissions
  // welcome word.
  bool cards = view.facts.os != mc::device::Os::Linux || (welcome && *welcome == "permissions");
  setup::setup_page(app, *app.wizard, view, s, done, cards);
  if (!done) return;
  app.wizard.reset();
  // Only the first completion is saved. SetConfig carries both the current config and the copy
  // with welcome_done set.
  if (!view.config.welcome_done) {
    mc::config::Config edited = view.config;
    edited.welcome_done = true;
    app.outbox.push_back(ipc::Request::SetConfig{view.config, std::move(edited)});
  }
}

}  // namespace marrowvane::ui
