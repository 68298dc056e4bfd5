// Which hotkeys concern a watched computer, and the label of the one that stops this computer
// being a screen for its driver.
#include "app/ui/watch/shortcuts.h"

#include <gtest/gtest.h>

#include "app/ui/watch/controls.h"

namespace marrowvane::ui::watch {
namespace {

namespace hk = marrowvane_core::hotkeys;
using Kind = hk::Action::Kind;
using marrowvane_core::keys::KeyCode;

// A and B extend over direct links, C over the meeting point, D does not extend.
ipc::View desk() {
  // Linux gives the Ctrl+Alt style key names that the label cases below expect.
  auto v = ipc::View::start();
  v.facts.os = marrowvane_core::device::Os::Linux;
  for (const char* id : {"A", "B", "C", "D"}) {
    marrowvane_core::device::DeviceInfo d;
    d.id = id;
    d.extending = std::string_view(id) != "D";
    v.engine.peers[id] = d;
    v.status.connected[id].direct = std::string_view(id) != "C";
  }
  return v;
}

// A driver hotkey counts when it names the watched peer or no peer at all. NextDriver counts only
// when the watched peer is the last direct, extending candidate (here B after A), or when there is
// no candidate. Every other kind listed is false.
TEST(ActionAvailable, DriverAndNextDriverOnly) {
  const ipc::View v = desk();
  // Without A and B, only relayed C and non-extending D remain, so there is no candidate.
  ipc::View lone = desk();
  lone.engine.peers.erase("A");
  lone.engine.peers.erase("B");
  const ipc::View none = ipc::View::start();
  struct Case {
    const char* what;
    const ipc::View* view;
    std::string watched;
    hk::Action action;
    bool expected;
  };
  const Case cases[] = {
      {"driver for the watched", &v, "A", hk::Action::be_driven_by("A"), true},
      {"driver for another", &v, "A", hk::Action::be_driven_by("B"), false},
      {"driver for none", &v, "A", hk::Action::be_driven_by(std::nullopt), true},
      {"next driver, last candidate", &v, "B", hk::Action::simple(Kind::NextDriver), true},
      {"next driver, not the last", &v, "A", hk::Action::simple(Kind::NextDriver), false},
      {"next driver, relayed is no candidate", &v, "C", hk::Action::simple(Kind::NextDriver), false},
      {"next driver, no candidate at all", &lone, "C", hk::Action::simple(Kind::NextDriver), true},
      {"next driver, no peers", &none, "X", hk::Action::simple(Kind::NextDriver), true},
      {"home", &v, "B", hk::Action::home(), false},
      {"go to the watched", &v, "B", hk::Action::go_to("B"), false},
      {"send ctrl alt del", &v, "B", hk::Action::simple(Kind::SendCtrlAltDel), false},
      {"pause", &v, "B", hk::Action::simple(Kind::Pause), false},
  };
  for (const auto& c : cases) EXPECT_EQ(action_available(c.watched, *c.view, c.action), c.expected) << c.what;
}

// A configured hotkey that turns the driver off wins. Otherwise the built-in NextDriver on
// Ctrl+Alt+F12 names the chord, but only when the driver is the last candidate, B. A chord already
// taken by an earlier hotkey is skipped, and a configured hotkey on Ctrl+Alt+F12 hides the
// built-in.
TEST(StopScreenHotkey, ConfiguredFirstThenBuiltIns) {
  const hk::Chord f12{.control = true, .alt = true, .key = KeyCode::F12};
  const hk::Chord shift_win_4{.shift = true, .meta = true, .key = KeyCode::Digit4};
  const hk::Chord k{.control = true, .key = KeyCode::KeyK};
  struct Case {
    const char* what;
    std::optional<std::string> driver;
    std::vector<hk::Hotkey> hotkeys;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no driver", std::nullopt, {}, std::nullopt},
      {"built-in next driver for the last candidate", "B", {}, "Ctrl+Alt+F12"},
      {"the built-in does not stop a middle candidate", "A", {}, std::nullopt},
      {"a configured driver-off hotkey", "A", {{shift_win_4, hk::Action::be_driven_by(std::nullopt)}}, "Shift+Win+4"},
      {"a hotkey for another driver is not taken", "A", {{k, hk::Action::be_driven_by("B")}}, std::nullopt},
      // The later hotkey on a chord is never heard; the built-in still is.
      {"shadowed chord", "B", {{k, hk::Action::home()}, {k, hk::Action::be_driven_by(std::nullopt)}}, "Ctrl+Alt+F12"},
      // A configured hotkey on Ctrl+Alt+F12 takes the chord from the built-in.
      {"built-in chord taken", "B", {{f12, hk::Action::home()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh desk per case keeps one case's driver and hotkeys from carrying into the next.
    ipc::View v = desk();
    v.status.driver = c.driver;
    v.config.hotkeys = c.hotkeys;
    EXPECT_EQ(stop_screen_hotkey(v), c.expected) << c.what;
  }
  // Key names follow this computer's system.
  ipc::View mac = desk();
  mac.facts.os = marrowvane_core::device::Os::MacOs;
  mac.status.driver = "B";
  // This is the same built-in chord as the B case, written with the macOS modifier symbols.
  EXPECT_EQ(stop_screen_hotkey(mac), "\u2303\u2325F12");
}

TEST(StopScreenHotkey, ShownAmongTheHints) {
  WatchModel m;
  m.full_screen = true;
  m.stop_chord = "Ctrl+Alt+F12";
  m.blackout = Blackout{.note = "Its screens are black."};
  // The hints come in this order: the Esc hint for full screen, then the stop chord, then the
  // blackout note.
  EXPECT_EQ(hint_texts(m), (std::vector<std::string>{"Esc leaves full screen", "Ctrl+Alt+F12 stops being a screen",
                                                      "Its screens are black."}));
}

}  // namespace
}  // namespace marrowvane::ui::watch
