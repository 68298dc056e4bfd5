// "Screen sharing" and "Screens from other computers".
#include <imgui.h>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/settings/sections.h"
#include "app/ui/views/app.h"
#include "app/ui/widgets.h"
#include "transport/relay/defaults.h"

namespace marrowvane::ui::settings {

namespace w = widgets;

namespace {

// The largest uint32_t value. screen_label shows it as "New screen" instead of a number.
constexpr uint32_t kNoNumber = 4294967295u;

// Screens are numbered from 1 for display, so 0 gives "Screen 1". The value is widened first so
// the addition is done in 64 bits.
std::string screen_label(uint32_t n) {
  return n == kNoNumber ? std::string("New screen") : fmt::format("Screen {}", uint64_t{n} + 1);
}

// Looks the id up among the engine's peers and falls back to "a device" when it is not known.
std::string watcher_name(const ipc::View& view, const std::string& id) {
  auto it = view.engine.peers.find(id);
  return it != view.engine.peers.end() ? it->second.name : std::string("a device");
}

// Draws the display driver note. A pending restart ends the block with a hint and no button.
// Otherwise the text names the installed version when known. The Update button is offered only
// while no phone is using this computer as a screen.
void driver_block(Section& s, const ipc::DriverOffer& offer) {
  ImGui::Dummy(ImVec2(0, 4));
  if (offer.restart) {
    w::hint(fmt::format("Display driver {} is in place, and Windows starts it when the computer restarts. Until then "
                        "screens are made with the one before it.",
                        offer.beside));
    return;
  }
  if (offer.installed) {
    w::hint(fmt::format("This version of Marrowvane carries display driver {}, and {} is the one in place. Updating "
                        "it asks for administrator rights once.",
                        offer.beside, *offer.installed));
  } else {
    w::hint(fmt::format("This version of Marrowvane carries display driver {}, and the one in place is from an earlier "
                        "Marrowvane. Updating it asks for administrator rights once.",
                        offer.beside));
  }
  ImGui::Dummy(ImVec2(0, 4));
  // The same map of peers using this computer as a screen that screen_sharing_section lists.
  if (!s.view.status.extended.empty()) {
    w::hint("It can be updated once no phone is using this computer as a screen.");
  } else if (w::button("Update the display driver")) {
    s.link.send(ipc::Request::InstallDisplayDriver{});
  }
}

}  // namespace

// Draws the screen sharing switches, then the capture readiness, blackout state and current
// watchers. Everything after the main switch is skipped while sharing is off in the working copy.
void screen_sharing_section(Section& s) {
  const Palette& p = palette();
  const Config& c = s.copy;
  const auto& st = s.view.status;
  switch_row(s, "Let my phone watch this computer's screen",
             "A paired phone can open a live picture of one of this computer's screens and drive it by touch. Nothing "
             "is sent until the phone asks, and who is watching is shown here, in the list on the left and at the top "
             "of the window.",
             &Config::share_screen);
  if (!c.share_screen) return;
  switch_row(s, "Also through the meeting point, at lower quality",
             relay_texts(public_relays_known()).relayed_screens_hint, &Config::mirror_relayed);
  // This computer's way back from black screens is the home chord.
  switch_row(s, "Let a device watching this computer black out its screens",
             "Whoever is watching can turn this computer's screens black, so people near it cannot see what is being "
             "done. The picture they are sent is not blacked out. While the screens are black, this computer's own "
             "mouse and keyboard do nothing, and Ctrl+Alt+Esc here brings everything back. The black screens say who "
             "is using the computer.",
             &Config::allow_blackout);
  // The lock option is drawn indented under blackout and only while blackout is allowed.
  if (c.allow_blackout) {
    ImGui::Indent();
    switch_row(s, "Lock this computer when the watching ends",
               "So that the screens come back to a lock screen rather than to whatever was left open.",
               &Config::lock_after_blackout);
    ImGui::Unindent();
  }
  using K = ipc::Capture::Kind;
  switch (st.screen_capture.kind) {
    case K::Ready: {
      const size_t n = s.view.engine.local.monitors.size();
      // Counts this computer's monitors from the engine view, and pluralises "screen" for any
      // count except 1.
      w::small_label(fmt::format("Ready · {} screen{} can be watched", n, n == 1 ? "" : "s"), p.text_muted);
      if (st.screen_extend.kind == ipc::Readiness::Kind::Unsupported) {
        ImGui::Dummy(ImVec2(0, 2));
        w::hint(st.screen_extend.reason);
      } else {
        w::small_label("A phone can also ask for a new screen of its own", p.text_muted);
        // The driver note appears only when the status offers an update and extending is
        // supported.
        if (st.driver_update) driver_block(s, *st.driver_update);
      }
      break;
    }
    case K::PermissionMissing:
      w::small_label(fmt::format("{} permission needed", st.screen_capture.name), p.warning);
      ImGui::Dummy(ImVec2(0, 2));
      w::hint(st.screen_capture.help);
      ImGui::Dummy(ImVec2(0, 4));
      if (w::button(fmt::format("Grant {}", st.screen_capture.name))) s.link.send(ipc::Request::RequestScreenCapture{});
      break;
    case K::Unsupported:
      w::small_label("Not available on this computer", p.warning);
      ImGui::Dummy(ImVec2(0, 2));
      w::hint(st.screen_capture.text);
      break;
  }
  if (!st.curtain.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    std::string names;
    // Joins the names with ", ", so {"phone", "tablet"} gives "phone, tablet".
    for (const auto& n : st.curtain) names += (names.empty() ? "" : ", ") + n;
    w::small_label(fmt::format("Screens blacked out for {}", names), p.info);
  }
  // Nothing more is drawn unless a phone is watching or using this computer as a screen.
  if (st.mirroring.empty() && st.extended.empty()) return;
  ImGui::Dummy(ImVec2(0, 8));
  for (const auto& [peer, screen] : st.extended) {
    const std::string name = watcher_name(s.view, peer);
    // An empty screen number means the screen is still being made for that peer.
    if (!screen) {
      // No hint about the desktop's display choice: this system asks nothing of the kind.
      w::small_label(fmt::format("Making a screen for {}", name), p.warning);
    } else {
      w::small_label(fmt::format("{} was made for {}, and goes away when it stops watching", screen_label(*screen), name),
                     p.text_muted);
    }
  }
  // Holds at most one Stop per frame, the last one pressed, and sends it after the loop.
  std::optional<std::pair<std::string, uint32_t>> stop;
  for (size_t i = 0; i < st.mirroring.size(); ++i) {
    const auto& m = st.mirroring[i];
    // Every row has a Stop button with the same label, so the index keeps their ids apart.
    ImGui::PushID(static_cast<int>(i));
    // Keyed by the peer and screen pair, so one peer can watch one screen directly and another
    // through the meeting point.
    const bool relayed = st.mirroring_relayed.count({m.peer, m.screen}) > 0;
    w::small_label(fmt::format("{} · {}×{} at {} fps · watched by {}{}", screen_label(m.screen), m.plan.width,
                               m.plan.height, m.plan.fps, watcher_name(s.view, m.peer),
                               relayed ? " · through the meeting point" : ""),
                   p.info);
    w::same_line();
    if (w::button("Stop", true)) stop = std::pair{m.peer, m.screen};
    ImGui::PopID();
  }
  if (stop) s.link.send(ipc::Request::StopSharing{stop->first, stop->second});
}

// Draws two rows of choice buttons and two switches for screens watched from other computers.
void remote_screens_section(Section& s) {
  using D = marrowvane_core::config::ScreenDesk;
  using M = marrowvane_core::config::ScreenMotion;
  row_label("Desk size");
  static constexpr std::pair<const char*, D> kDesks[] = {
      {"Sharpest", D::Sharpest}, {"Larger text", D::LargerText}, {"More space", D::MoreSpace}};
  bool first = true;
  for (const auto& [text, value] : kDesks) {
    if (!first) w::same_line();
    first = false;
    // Pressing the choice already in effect sends nothing. Only a different value goes through
    // change_config.
    if (w::button(text, true, s.copy.screen_desk == value) && s.copy.screen_desk != value) {
      // A structured binding cannot be captured by a lambda before C++20, so the value is copied
      // first.
      const D v = value;
      s.link.change_config([v](Config& c) { c.screen_desk = v; });
    }
  }
  row_label("Picture");
  static constexpr std::pair<const char*, M> kMotions[] = {{"Smooth", M::Smooth}, {"Sharp", M::Sharp}};
  // Reset so the Picture buttons start on their own line instead of beside the last desk button.
  first = true;
  for (const auto& [text, value] : kMotions) {
    if (!first) w::same_line();
    first = false;
    if (w::button(text, true, s.copy.screen_motion == value) && s.copy.screen_motion != value) {
      const M v = value;
      s.link.change_config([v](Config& c) { c.screen_motion = v; });
    }
  }
  w::small_label("A screen already up takes either within a few seconds. Both are in the bar over the picture too.",
                 palette().text_muted);
  ImGui::Dummy(ImVec2(0, 6));
  switch_row(s, "Come back as a screen by itself",
             "When the computer this one was last a screen for is back -- after either of them restarted or slept -- "
             "ask it for its screen again and show it full screen, the way a monitor comes back when it is plugged in. "
             "Close or the chord lets it go for good.",
             &Config::resume_screen);
  switch_row(s, "Show timings over the picture",
             "How long each step takes, from the other computer capturing its screen to this one drawing it, in the "
             "corner of a watched screen.",
             &Config::screen_timings);
}

// Returns the three texts as views of string literals, which live for the whole program, so the
// views stay valid after return.
RelayTexts relay_texts(bool public_relays) {
  if (public_relays) {
    return {"public relays",
            "Leave empty to use the free public relays, which need no setup. Every computer must point at the same "
            "one.",
            "When no direct path can be found, the picture goes through the meeting point instead: smaller and "
            "slower, at most 1280×720 and 15 frames a second through the public one. It is encrypted end to end; the "
            "meeting point only passes it on."};
  }
  return {"https://relay.example.com",
          "This build has no public relay. Computers on the same network need none; computers on different networks "
          "reach each other only through a relay of your own (the marrowvane-relay program), named here on every one "
          "of them.",
          "When no direct path can be found, the picture goes through the meeting point instead: smaller and "
          "slower, at most 1280×720 and 15 frames a second. This build has no public meeting point, so that takes a "
          "relay of your own, set under Use my own relay. It is encrypted end to end; the meeting point only passes "
          "it on."};
}

// True when the transport layer names at least one standard relay.
bool public_relays_known() { return !marrowvane_transport::standard_relays().empty(); }

}  // namespace marrowvane::ui::settings
