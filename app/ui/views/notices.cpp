// Notices above the computers list: what needs the user's attention or answer, each in a card
// with its title in the card's colour and its buttons at the right of an action row.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/ui/views/header.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"
#include "core/identity.h"
#include "core/utf8.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace identity = marrowvane_core::identity;

// How a notice card of a tone is filled and outlined: the panel's colour moved 12 % and 46 % of
// the way to the tone.
NoticeLook notice_look(Rgba tone) {
  // Fill first, outline second. A larger share means more of the tone.
  const Palette& p = palette();
  return {mix(p.panel, tone, 0.12f), mix(p.panel, tone, 0.46f)};
}

namespace {

using w::u32;

// A framed card: its body on a layer above the fill, which is laid once the body's height is known.
void framed(std::string_view key, Rgba accent, std::string_view title, const std::function<void()>& body) {
  // Inner margin, corner radius, and gap below the card.
  constexpr float kMargin = 10, kRadius = 6, kAfter = 8;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  ImVec2 top = ImGui::GetCursorScreenPos();
  // The body is drawn on channel 1 while its height is unknown. The fill goes on channel 0
  // afterwards, and the merge puts channel 0 underneath, so the fill never covers the text.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // Scoping IDs by key keeps same-labelled buttons in different cards distinct.
  ImGui::PushID(key.data(), key.data() + key.size());
  ImGui::SetCursorScreenPos(ImVec2(top.x + kMargin, top.y + kMargin));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
  // The body's right edge is the card's inner edge, for wrapping and for rows laid out from the right.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The window's right edges are saved so they can be put back after the body. If they were not
  // restored, everything after the card would wrap and right-align at the card's inner edge.
  float old_content = window->ContentRegionRect.Max.x, old_work = window->WorkRect.Max.x;
  window->ContentRegionRect.Max.x = top.x + width - kMargin;
  window->WorkRect.Max.x = top.x + width - kMargin;
  // A zero-height item as wide as the inner area makes the group at least that wide.
  ImGui::Dummy(ImVec2(width - 2 * kMargin, 0));
  push_face(Face::Semibold);
  w::small_label(title, accent);
  pop_face();
  body();
  window->ContentRegionRect.Max.x = old_content;
  window->WorkRect.Max.x = old_work;
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopID();
  // The group's bottom, read after EndGroup, plus the margin gives the card's height.
  float bottom = ImGui::GetItemRectMax().y + kMargin;
  dl->ChannelsSetCurrent(0);
  ImVec2 a = top, b(top.x + width, bottom);
  const NoticeLook look = notice_look(accent);
  dl->AddRectFilled(a, b, u32(look.fill), kRadius);
  dl->AddRect(a, b, u32(look.outline), kRadius, 0, 1.0f);
  dl->ChannelsMerge();
  w::record_shape("notice", title, Rect{a.x, a.y, b.x, b.y}, accent);
  // The cursor moves to the card's bottom, and the dummy keeps the gap below it in the layout.
  ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
  ImGui::Dummy(ImVec2(width, kAfter));
}

// One right-hand button of an action row. `hover`, when not empty, is shown as a tooltip, and
// `on_click` runs in the frame the button is clicked.
struct RowButton {
  std::string_view text;
  bool accent = false;
  std::string_view hover;
  std::function<void()> on_click;
};

// A row with its left part at the left and its buttons at the right, the first given standing
// at the right end; when both do not fit on one line, the buttons go on a line of their own.
void action_row(const std::function<void()>& left, std::span<const RowButton> right) {
  // Button widths are estimated in the small face: text width plus 24 for padding and 6 for the
  // gap. Texts 40 and 60 wide give 70 + 90 = 160.
  float start = ImGui::GetCursorPosX();
  float avail = ImGui::GetContentRegionAvail().x;
  push_face(Face::Small);
  float buttons = 0;
  for (const RowButton& b : right) buttons += ImGui::CalcTextSize(b.text.data(), b.text.data() + b.text.size()).x + 24 + 6;
  pop_face();
  float left_width = 0;
  if (left) {
    ImGui::BeginGroup();
    left();
    ImGui::EndGroup();
    left_width = ImGui::GetItemRectSize().x;
  }
  // The left part is still drawn when there are no buttons.
  if (right.empty()) return;
  // The buttons share the line only if the left part, an 8-pixel gap, and the buttons fit in the
  // width available at the start.
  if (left && left_width + 8 + buttons <= avail) {
    ImGui::SameLine();
  }
  // The buttons are right-aligned, but never placed left of the cursor. On a shared line that is
  // too tight, they start right after the left part.
  float x = std::max(ImGui::GetCursorPosX(), start + avail - buttons);
  ImGui::SetCursorPosX(x);
  // Drawn left to right in reverse, so the first given ends at the right.
  for (size_t i = right.size(); i-- > 0;) {
    const RowButton& b = right[i];
    if (w::button(b.text, true, b.accent)) b.on_click();
    if (!b.hover.empty()) w::hover_text(b.hover);
    if (i > 0) ImGui::SameLine(0, 6);
  }
}

// The result may view `fallback`, so the string passed there must outlive it.
std::string_view display_name(std::string_view name, const std::string& fallback) {
  return marrowvane_core::utf8::trim(name).empty() ? std::string_view(fallback) : name;
}

// Only live peers with a non-blank name are used; anything else gives `otherwise`.
std::string peer_name(const ipc::View& view, const std::string& id, std::string_view otherwise) {
  auto it = view.engine.peers.find(id);
  if (it != view.engine.peers.end() && !marrowvane_core::utf8::trim(it->second.name).empty()) return it->second.name;
  return std::string(otherwise);
}

constexpr std::string_view kBlockHover = "Never ask about this computer again. Undo it under Settings → Blocked computers.";

// Down, and any other value, reads "below".
std::string side_text(marrowvane_core::hotkeys::Direction d) {
  using marrowvane_core::hotkeys::Direction;
  switch (d) {
    case Direction::Left:
      return "on the left";
    case Direction::Right:
      return "on the right";
    case Direction::Up:
      return "above";
    default:
      return "below";
  }
}

// How long ago an introduction arrived: seconds while it is fresh.
std::string arrival_age(uint64_t arrived, uint64_t now) {
  // An arrival stamped later than now counts as age 0. 42,300 ms gives "42 seconds ago"; from
  // 90,000 ms on, the general wording is used.
  uint64_t age = now > arrived ? now - arrived : 0;
  if (age < 5'000) return "just now";
  if (age < 90'000) return fmt::format("{} seconds ago", age / 1'000);
  return w::ago(arrived, now);
}

// Fills the nudge card and records any button press in the slots. When no single computer is
// picked, the card only tells how many match and offers no buttons.
void nudge_card(const marrowvane_core::engine::Nudge& nudge, NoticeSlots& slots) {
  const Palette& p = palette();
  framed("nudge", p.accent, fmt::format("{} is on this network", nudge.name), [&] {
    std::string side = side_text(nudge.side);
    if (!nudge.id) {
      w::small_label(fmt::format("{} of them, so pick one from the list below.", nudge.count), p.text_secondary);
      return;
    }
    if (nudge.ready) {
      w::small_label(fmt::format("Pair with it and place it {}? Key {} -- only if that is the computer you meant.", side,
                                 identity::short_(*nudge.id)),
                     p.text_secondary);
    } else {
      w::small_label(fmt::format("Keep pushing to offer to pair it, placed {}.", side), p.text_secondary);
      float width = std::max(96.0f, ImGui::GetContentRegionAvail().x);
      ImGui::Dummy(ImVec2(width, 4));
      ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
      // NaN counts as nothing done yet.
      float done = std::isnan(nudge.progress) ? 0.0f : static_cast<float>(std::clamp(nudge.progress, 0.0, 1.0));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(a, b, u32(p.inset), 2);
      if (done > 0) dl->AddRectFilled(a, ImVec2(a.x + (b.x - a.x) * done, b.y), u32(p.accent), 2);
      // The recorded shape is the filled part only, so it is zero wide at the start.
      w::record_shape("progress", "", Rect{a.x, a.y, a.x + (b.x - a.x) * done, b.y}, p.accent);
    }
    // Copied, so the lambdas hold their own id.
    std::string id = *nudge.id;
    std::vector<RowButton> right;
    // action_row puts the first entry at the right end, so "Not this one" ends up rightmost and
    // "Pair now" leftmost.
    right.push_back({"Not this one", false, {}, [&slots, id] { slots.never_nudge = id; }});
    if (nudge.ready) right.push_back({"Not now", false, {}, [&slots] { slots.dismiss_nudge = true; }});
    right.push_back({"Pair now", true, {}, [&slots, id] { slots.confirm_nudge = id; }});
    action_row({}, right);
  });
}

}  // namespace

// Screens are shown counting from 1, and UINT32_MAX stands for a screen still being made. Screen 0
// watched by "Pixel" gives "Screen 1 watched by Pixel".
std::string watcher_label(uint32_t screen, std::string_view watcher) {
  std::string name = screen == UINT32_MAX ? std::string("New screen") : fmt::format("Screen {}", uint64_t(screen) + 1);
  return fmt::format("{} watched by {}", name, watcher);
}

// Gives one card per direct pair request. Requests vouched for by another computer are skipped
// here and grouped in status_notices instead. Each button stores its answer in the single answer
// slot for that frame.
void pairing_cards(App& app, const ipc::View& view) {
  const Palette& p = palette();
  const std::string& own = view.engine.local.id;
  for (const auto& request : view.status.pair_requests) {
    // Named, not bound: the cards' lambdas capture them.
    const std::string& id = request.first;
    const marrowvane_core::net::Asker& asker = request.second.first;
    if (asker.introduced_by) continue;
    std::string short_id(identity::short_(id));
    card(app, "ask:" + id, [&] {
      framed(id, p.accent, fmt::format("{} wants to connect", display_name(asker.name, short_id)), [&] {
        w::small_label("Let it share your mouse and keyboard?", p.text_secondary);
        w::hint(asker.os.empty() ? fmt::format("Key {}", short_id) : fmt::format("{} · key {}", asker.os, short_id));
        // The words come from both this computer's key and the asker's, so both screens can show
        // the same words to compare.
        w::semibold(identity::pairing_words(own, id), p.text);
        w::small_label("The same four words should be on the other screen.", p.text_secondary);
        ImGui::Dummy(ImVec2(0, 4));
        if (w::button("Allow", false, true)) app.slots.answer = std::make_pair(id, ipc::AnswerKind::Allow);
        w::same_line();
        if (w::button("Not now")) app.slots.answer = std::make_pair(id, ipc::AnswerKind::NotNow);
        w::same_line();
        if (w::button("Block")) app.slots.answer = std::make_pair(id, ipc::AnswerKind::Block);
        w::hover_text(kBlockHover);
      });
    });
  }
}

// Draws the notice cards in the order they appear on screen. The buttons only fill app.notices or
// app.slots; send_notice_slots turns the notice slots into requests afterwards.
void status_notices(App& app, const ipc::View& view) {
  const Palette& p = palette();
  NoticeSlots& slots = app.notices;
  const ipc::Status& s = view.status;
  if (const auto& link = app.link_problem) {
    framed("link", p.danger, link->title, [&] { w::small_label(link->explanation, p.text_secondary); });
  }
  // A capture error is shown only while permissions are fine, since the permission card takes its
  // place.
  if (!s.permissions_ok) {
    framed("permission", p.warning, "Permission needed", [&] {
      w::small_label(view.facts.permission_help, p.text_secondary);
      ImGui::Dummy(ImVec2(0, 4));
      if (view.facts.os == marrowvane_core::device::Os::Linux) {
        // An X11 session grants input to every program: there is no setting to open, only the
        // session to get back.
        w::hint("There is no setting to open for this here: Marrowvane works again once it can reach the X server, "
                "for example after logging in to an X11 session again.");
      } else if (w::button("Open System Settings")) {
        slots.request_permissions = true;
      }
    });
  } else if (s.capture_error) {
    framed("capture", p.danger, "Input capture unavailable",
           [&] { w::small_label(*s.capture_error, p.text_secondary); });
  }
  if (s.net_error) framed("network", p.danger, "Network problem", [&] { w::small_label(*s.net_error, p.text_secondary); });
  if (s.action_error) {
    using Kind = ipc::ActionError::Kind;
    std::string_view title, why;
    // Any kind besides forget, invite and save gets the settings-changed wording.
    switch (s.action_error->kind) {
      case Kind::forget:
        title = "Could not forget that computer";
        why = "It is still trusted, here and on your other computers. Try again, or take it off at the account page.";
        break;
      case Kind::invite:
        title = "Could not ask that device to be a screen";
        why = "Nothing was sent to it, so nothing over there is waiting to be answered.";
        break;
      case Kind::save:
        title = "Could not save the settings";
        why = "They are in use until Marrowvane quits. The next change tries to save them again.";
        break;
      default:
        title = "Another program changed Marrowvane's settings";
        why = "So none of the computers they listed is trusted. The ones on your account come back by themselves; pair "
              "the others again. The commands run as the pointer comes and goes, and the ports open to your other "
              "computers, were cleared too.";
    }
    framed("action", p.danger, title, [&] {
      w::small_label(w::capitalize(s.action_error->text), p.text_secondary);
      ImGui::Dummy(ImVec2(0, 2));
      w::hint(why);
      RowButton dismiss{"Dismiss", false, {}, [&slots] { slots.dismiss_action = true; }};
      action_row({}, std::span(&dismiss, 1));
    });
  }
  // Shown only while runs with crashes are waiting, none are being sent, and crash reports are not
  // set to go by themselves.
  if (s.crashes_waiting != 0 && !s.crashes_sending && !view.config.crash_reports) {
    framed("crash", p.accent, "Marrowvane stopped with an error", [&] {
      w::small_label(fmt::format("Something went wrong in {}. Sending what happened helps it get fixed.",
                                 s.crashes_waiting == 1 ? std::string("an earlier run")
                                                        : fmt::format("{} earlier runs", s.crashes_waiting)),
                     p.text_secondary);
      ImGui::Dummy(ImVec2(0, 2));
      w::hint("What goes is where in Marrowvane it failed and its error message, with names, addresses and keys cut "
              "out. Not your log, settings or anything you copied.");
      // Listed right to left: "Don't send" ends up rightmost and the accented "Send" leftmost.
      RowButton right[] = {
          {"Don't send", false, {}, [&slots] { slots.crash = NoticeSlots::Crash::DontSend; }},
          {"Always send", false, "Send this, and any later crash by itself. Settings → Help turns it off.",
           [&slots] { slots.crash = NoticeSlots::Crash::Always; }},
          {"Send", true, {}, [&slots] { slots.crash = NoticeSlots::Crash::Send; }},
      };
      action_row({}, right);
    });
  }
  // Phones put aside stay aside only while they stay plugged in.
  std::erase_if(app.phones_aside, [&](const std::string& serial) {
    return std::none_of(s.plugged_phones.begin(), s.plugged_phones.end(),
                        [&](const auto& phone) { return phone.serial == serial; });
  });
  for (const auto& phone : s.plugged_phones) {
    if (app.phones_aside.count(phone.serial)) continue;
    framed("phone:" + phone.serial, p.accent, fmt::format("{} is plugged in", phone.name), [&] {
      w::small_label("Marrowvane can carry its connection over the cable: quicker than the Wi-Fi, and it needs none.",
                     p.text_secondary);
      ImGui::Dummy(ImVec2(0, 2));
      w::hint("The phone asks once whether to open Marrowvane for this computer: tick Always.");
      // The serial is captured by copy so the slot gets its own string.
      RowButton not_now{"Not now", false, {}, [&slots, serial = phone.serial] { slots.cable_not_now = serial; }};
      action_row(
          [&] {
            if (w::button("Use the cable", true)) slots.use_cable = phone.serial;
          },
          std::span(&not_now, 1));
    });
  }
  if (s.cable_failed) {
    framed("cable", p.danger, fmt::format("Could not use the cable to {}", s.cable_failed->name), [&] {
      w::small_label(w::capitalize(s.cable_failed->why), p.text_secondary);
      RowButton dismiss{"Dismiss", false, {}, [&slots] { slots.dismiss_cable = true; }};
      action_row({}, std::span(&dismiss, 1));
    });
  }

  pairing_cards(app, view);
  // Computers another computer vouched for: one card, oldest first.
  std::vector<std::tuple<uint64_t, std::string, const marrowvane_core::net::Asker*>> introduced;
  for (const auto& [id, entry] : s.pair_requests) {
    // Each entry is arrival time, id, and a pointer into the view's request map, which is used
    // while drawing this frame.
    if (entry.first.introduced_by) introduced.emplace_back(entry.second, id, &entry.first);
  }
  // Sorts by arrival, then by id, so entries that arrived at the same moment keep a fixed order
  // from frame to frame.
  std::sort(introduced.begin(), introduced.end(),
            [](const auto& a, const auto& b) { return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b)); });
  if (!introduced.empty()) {
    std::string title = introduced.size() == 1 ? std::string("Introduced, waiting for you")
                                               : fmt::format("{} introduced, waiting for you", introduced.size());
    framed("introduced", p.accent, title, [&] {
      w::small_label("A computer you let in vouches for these. Let each share your mouse and keyboard?", p.text_secondary);
      w::hint("Allow only the ones you know. Not now asks again next time it is vouched for; Block never does.");
      for (const auto& one : introduced) {
        // Named, not bound: the row's lambdas capture them.
        const auto arrived = std::get<0>(one);
        const std::string& id = std::get<1>(one);
        const auto* asker = std::get<2>(one);
        ImGui::Dummy(ImVec2(0, 6));
        std::string short_id(identity::short_(id));
        ImGui::PushID(id.data(), id.data() + id.size());
        // Captured by value in each lambda below.
        const std::string& who = id;
        RowButton right[] = {
            {"Block", false, kBlockHover, [&app, who] { app.slots.answer = std::make_pair(who, ipc::AnswerKind::Block); }},
            {"Not now", false, {}, [&app, who] { app.slots.answer = std::make_pair(who, ipc::AnswerKind::NotNow); }},
            {"Allow", true, {}, [&app, who] { app.slots.answer = std::make_pair(who, ipc::AnswerKind::Allow); }},
        };
        action_row(
            [&] {
              w::semibold(fmt::format("{} · key {}", display_name(asker->name, short_id), short_id), p.text);
              // Every entry here was picked for having an introducer, so the fallback text is only
              // a default.
              w::hint(fmt::format("Introduced by {}, {}", asker->introduced_by.value_or("another computer"),
                                  arrival_age(arrived, app.now_ms)));
            },
            right);
        ImGui::PopID();
      }
    });
  }

  std::vector<std::string> making;
  for (const auto& [id, screen] : s.extended) {
    // A missing screen number means the screen is still being made.
    if (!screen) making.push_back(peer_name(view, id, "a phone"));
  }
  if (!making.empty()) {
    framed("new-screen", p.warning, "Making a new screen", [&] {
      for (const auto& name : making) {
        w::small_label(fmt::format("For {}. Should the desktop mirror another screen on it, set it to extend the desktop in the display settings.", name),
                       p.text_secondary);
      }
    });
  }
  if (!s.mirroring.empty()) {
    framed("watched", p.info, "Your screen is being watched", [&] {
      for (size_t i = 0; i < s.mirroring.size(); ++i) {
        const auto& m = s.mirroring[i];
        ImGui::PushID(static_cast<int>(i));
        // Peer and screen are copied into the lambda, not referenced from the loop.
        RowButton stop{"Stop", false, {}, [&slots, peer = m.peer, screen = m.screen] {
                         slots.stop_watcher = std::make_pair(peer, screen);
                       }};
        action_row([&] { w::small_label(watcher_label(m.screen, peer_name(view, m.peer, "a device")), p.text_secondary); },
                   std::span(&stop, 1));
        ImGui::PopID();
      }
    });
  }
  if (view.engine.nudge) nudge_card(*view.engine.nudge, slots);
  if (!s.waking.empty()) {
    std::vector<std::string> names;
    // The order of names follows the iteration order of `waking`.
    for (const auto& [id, at] : s.waking) names.push_back(name_of(view, id));
    framed("waking", p.accent, fmt::format("Waking {}", fmt::join(names, ", ")), [&] {
      w::small_label("A wake-up went out on its network. It connects by itself once it is up.", p.text_secondary);
      w::hint("Only a computer set up to be woken from the network wakes: Wake on LAN in its firmware, and on the "
              "network card or in its energy settings. Over Wi-Fi it hardly ever does.");
    });
  }
}

// Takes the slots and leaves them empty, so each click becomes at most one request. Crash: Always
// sends with always set, Send sends without it, and DontSend discards. "Not now" on a cable is not
// sent at all: it only adds the serial to phones_aside, which status_notices keeps while the phone
// stays plugged in.
void send_notice_slots(App& app, const Sink& sink) {
  NoticeSlots s = std::exchange(app.notices, NoticeSlots{});
  if (s.request_permissions) sink(ipc::Request::RequestPermissions{});
  if (s.dismiss_action) sink(ipc::Request::DismissActionError{});
  if (s.crash == NoticeSlots::Crash::Always || s.crash == NoticeSlots::Crash::Send) {
    sink(ipc::Request::SendCrashes{.always = s.crash == NoticeSlots::Crash::Always});
  } else if (s.crash == NoticeSlots::Crash::DontSend) {
    sink(ipc::Request::DiscardCrashes{});
  }
  if (s.use_cable) sink(ipc::Request::UseCable{*s.use_cable});
  if (s.cable_not_now) app.phones_aside.insert(*s.cable_not_now);
  if (s.dismiss_cable) sink(ipc::Request::DismissCableFailure{});
  if (s.stop_watcher) sink(ipc::Request::StopSharing{.peer = s.stop_watcher->first, .monitor = s.stop_watcher->second});
  if (s.never_nudge) sink(ipc::Request::NeverNudge{*s.never_nudge});
  if (s.confirm_nudge) sink(ipc::Request::ConfirmNudge{*s.confirm_nudge});
  if (s.dismiss_nudge) sink(ipc::Request::DismissNudge{});
  if (s.dismiss_note) sink(ipc::Request::DismissNote{.from = s.dismiss_note->first, .key = s.dismiss_note->second});
  // The reply request is passed on as note_entry built it.
  if (s.reply) sink(*s.reply);
  if (s.undo) sink(ipc::Request::UndoForgetting{*s.undo});
}

}  // namespace marrowvane::ui
