/*
 * Tests KeyMapper, which rewrites a stream of key presses and releases for a target computer
 * according to a KeyMapping: the OS pair, a first flag under which Control goes out as Command,
 * and a second flag that keeps Control as typed for terminals. Each call to key() returns the key
 * events to send and whether to show the app switcher, and the mapper remembers what it sent so
 * that later releases undo the substitutions. run() feeds a sequence of steps through one mapper
 * and flattens every result into "Name down/up" strings, so a single test can follow a mapper's
 * state across several calls. is_terminal is checked separately against application identifiers
 * and window classes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/shortcuts.h"
#include "desk.h"

namespace marrowvane_core::shortcuts {
namespace {

using ::testing::ElementsAre;
using K = KeyCode;

// One key event fed to the mapper: a key code and whether it went down.
struct Step {
  KeyCode code;
  bool down;
};

// Runs the steps and writes out everything sent, "ShowApps" included.
std::vector<std::string> run(KeyMapper& m, const KeyMapping& mapping, std::initializer_list<Step> steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    auto r = m.key(s.code, s.down, mapping);
    // Each outgoing key is written as its name followed by "down" or "up".
    for (const auto& k : r.keys) out.push_back(fmt::format("{} {}", keys::name(k.code), k.down ? "down" : "up"));
    // ShowApps goes after that step's keys, matching its place in the result.
    if (r.show_apps) out.push_back("ShowApps");
  }
  return out;
}

// From a PC to a Mac with the first flag set, so ControlLeft is sent as MetaLeft.
const KeyMapping kPcToMacSwap{true, false, Os::Linux, Os::MacOs};
const KeyMapping kPcToMac{false, false, Os::Linux, Os::MacOs};

TEST(KeyMapper, SwapsControlAndCommandForAMac) {
  KeyMapper m;
  EXPECT_THAT(run(m, kPcToMacSwap, {{K::ControlLeft, true}, {K::KeyC, true}, {K::KeyC, false}, {K::ControlLeft, false}}),
              ElementsAre("MetaLeft down", "KeyC down", "KeyC up", "MetaLeft up"));
  // After every key is released, the mapper's record of sent keys is empty again.
  EXPECT_TRUE(m.sent().empty());
}

TEST(KeyMapper, TerminalKeepsControlAndTranslatesCopy) {
  KeyMapper m;
  const KeyMapping terminal{true, true, Os::Linux, Os::MacOs};
  EXPECT_THAT(run(m, terminal, {{K::ControlLeft, true}, {K::KeyA, true}, {K::KeyA, false}, {K::ControlLeft, false}}),
              ElementsAre("ControlLeft down", "KeyA down", "KeyA up", "ControlLeft up"));
  // In a terminal, Ctrl+Shift+C becomes Command+C: Meta goes down, Shift and Control are released,
  // then C goes down with Meta still held.
  EXPECT_THAT(run(m, terminal, {{K::ShiftLeft, true}, {K::ControlLeft, true}, {K::KeyC, true}}),
              ElementsAre("ShiftLeft down", "ControlLeft down", "MetaLeft down", "ShiftLeft up", "ControlLeft up",
                          "KeyC down"));
}

TEST(KeyMapper, HomeAndEndBecomeCommandArrows) {
  KeyMapper m;
  // Home becomes Command+Left, and releasing Home releases both keys.
  EXPECT_THAT(run(m, kPcToMac, {{K::Home, true}, {K::Home, false}}),
              ElementsAre("MetaLeft down", "ArrowLeft down", "ArrowLeft up", "MetaLeft up"));
  // Two rows match Control+Home: the one with more modifiers wins.
  EXPECT_THAT(run(m, kPcToMac, {{K::ControlLeft, true}, {K::Home, true}}),
              ElementsAre("ControlLeft down", "MetaLeft down", "ControlLeft up", "ArrowUp down"));
}

TEST(KeyMapper, ControlArrowKeepsOptionDownWhileControlIsHeld) {
  KeyMapper m;
  EXPECT_THAT(run(m, kPcToMac, {{K::ControlLeft, true}}), ElementsAre("ControlLeft down"));
  // The first arrow pressed under Control turns Control into Option: Alt goes down and Control is
  // released.
  EXPECT_THAT(run(m, kPcToMac, {{K::ArrowLeft, true}}), ElementsAre("AltLeft down", "ControlLeft up", "ArrowLeft down"));
  EXPECT_THAT(run(m, kPcToMac, {{K::ArrowLeft, false}}), ElementsAre("ArrowLeft up"));
  // Further arrows while Control is held go out plain, because Alt is still down.
  EXPECT_THAT(run(m, kPcToMac, {{K::ArrowLeft, true}, {K::ArrowLeft, false}}),
              ElementsAre("ArrowLeft down", "ArrowLeft up"));
  // Releasing Control releases the Alt that replaced it, since Control itself was already sent up.
  EXPECT_THAT(run(m, kPcToMac, {{K::ControlLeft, false}}), ElementsAre("AltLeft up"));
  EXPECT_TRUE(m.sent().empty());
}

TEST(KeyMapper, AltTabHoldsCommandForTheAppSwitcher) {
  KeyMapper m;
  EXPECT_THAT(run(m, kPcToMac, {{K::AltLeft, true}}), ElementsAre("AltLeft down"));
  // The first Tab under Alt switches Alt for Meta and keeps Meta down for the switcher.
  EXPECT_THAT(run(m, kPcToMac, {{K::Tab, true}, {K::Tab, false}}),
              ElementsAre("MetaLeft down", "AltLeft up", "Tab down", "Tab up"));
  EXPECT_THAT(run(m, kPcToMac, {{K::Tab, true}, {K::Tab, false}}), ElementsAre("Tab down", "Tab up"));
  // Releasing Alt lets go of the Meta that stood in for it.
  EXPECT_THAT(run(m, kPcToMac, {{K::AltLeft, false}}), ElementsAre("MetaLeft up"));
}

TEST(KeyMapper, LoneWindowsKeyTapOpensTheMacsApps) {
  KeyMapper m;
  // Only a press and release of Meta with nothing in between asks for the apps view.
  EXPECT_THAT(run(m, kPcToMac, {{K::MetaLeft, true}, {K::MetaLeft, false}}),
              ElementsAre("MetaLeft down", "MetaLeft up", "ShowApps"));
  EXPECT_THAT(run(m, kPcToMac, {{K::MetaLeft, true}, {K::KeyA, true}, {K::KeyA, false}, {K::MetaLeft, false}}),
              ElementsAre("MetaLeft down", "KeyA down", "KeyA up", "MetaLeft up"));
  run(m, kPcToMac, {{K::MetaLeft, true}});
  // A pointer press while Meta is down cancels the pending tap, so the release shows nothing.
  m.pointer_pressed(kPcToMac);
  EXPECT_THAT(run(m, kPcToMac, {{K::MetaLeft, false}}), ElementsAre("MetaLeft up"));
}

TEST(KeyMapper, NothingIsRewrittenBetweenEqualsOrUnknowns) {
  // The same OS on both ends, an unknown target, or two PC systems leaves every key as typed.
  for (auto [from, to] : {std::pair{Os::MacOs, Os::MacOs}, {Os::MacOs, Os::Unknown}, {Os::Windows, Os::Linux}}) {
    KeyMapper m;
    const KeyMapping same{false, false, from, to};
    EXPECT_THAT(run(m, same, {{K::ControlLeft, true}, {K::Home, true}, {K::Home, false}, {K::ControlLeft, false}}),
                ElementsAre("ControlLeft down", "Home down", "Home up", "ControlLeft up"));
  }
}

TEST(KeyMapper, ReleaseAllLetsGoOfOrdinaryKeysFirst) {
  KeyMapper m;
  // A default mapping, under which nothing is translated.
  const KeyMapping plain{};
  run(m, plain, {{K::ShiftLeft, true}, {K::MetaLeft, true}, {K::KeyA, true}});
  const auto released = m.release_all();
  std::vector<std::string> words;
  for (const auto& k : released) words.push_back(fmt::format("{} {}", keys::name(k.code), k.down ? "down" : "up"));
  // In this case the ordinary key goes first, then the modifiers in the order they were pressed.
  EXPECT_THAT(words, ElementsAre("KeyA up", "ShiftLeft up", "MetaLeft up"));
  EXPECT_TRUE(m.sent().empty());
  EXPECT_TRUE(m.held().empty());
  // A release of a key never seen pressed goes through unchanged.
  EXPECT_THAT(run(m, plain, {{K::KeyZ, false}}), ElementsAre("KeyZ up"));
}

TEST(KeyMapper, ClickCarriesTheHeldModifiersTranslated) {
  KeyMapper m;
  // hold() seeds the held set directly, without sending anything.
  m.hold([] {
    KeySet s;
    s.insert(K::ControlLeft);
    return s;
  }());
  // A click reports the held modifiers as presses, translated with the same mapping, so Control
  // arrives as Meta.
  const auto pressed = m.pointer_pressed(kPcToMacSwap);
  ASSERT_EQ(pressed.size(), 1u);
  EXPECT_EQ(pressed[0], (KeyEvent{K::MetaLeft, true}));
}

TEST(Terminals, MatchWholeIdentifiersIgnoringCase) {
  EXPECT_TRUE(is_terminal("COM.APPLE.TERMINAL"));
  EXPECT_TRUE(is_terminal("org.alacritty"));
  // A suffix stops a match, so an identifier must match whole.
  EXPECT_FALSE(is_terminal("com.apple.Terminalx"));
  EXPECT_FALSE(is_terminal(""));
  // X11 window classes of Linux terminals.
  EXPECT_TRUE(is_terminal("Gnome-terminal"));
  EXPECT_TRUE(is_terminal("xterm"));
  EXPECT_TRUE(is_terminal("Alacritty"));
  EXPECT_FALSE(is_terminal("Firefox"));
}

}  // namespace
}  // namespace marrowvane_core::shortcuts
