/*
 * Tests hotkey chords. chord_of reduces a held modifier set to four flags and a key. label and
 * key_label render a chord per operating system. taken returns a reason text when a chord is a
 * poor hotkey on an OS, and nothing when it is free. built_in maps a few reserved chords to
 * actions unless a configured hotkey uses the same chord.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/chords.h"

namespace marrowvane_core::hotkeys {
namespace {

using device::Os;
using keys::KeyCode;
using keys::Modifier;

// The flags are in the order shift, control, alt, meta, matching Chord's own order.
Chord chord(bool shift, bool control, bool alt, bool meta, KeyCode key) { return Chord{shift, control, alt, meta, key}; }

TEST(Chords, OfCountsKindsNotSides) {
  ModifierSet held;
  held.add(Modifier::Shift);
  held.add(Modifier::Control);
  held.add(Modifier::CapsLock);
  // CapsLock is held but leaves no trace in the chord.
  EXPECT_EQ(chord_of(held, KeyCode::KeyK), chord(true, true, false, false, KeyCode::KeyK));
}

TEST(Chords, Labels) {
  const Chord esc = chord(false, true, true, false, KeyCode::Escape);
  // macOS uses symbols with no separators; every other OS, including Unknown, uses "Ctrl+Alt+"
  // with names.
  EXPECT_EQ(label(esc, Os::MacOs), "⌃⌥Esc");
  for (Os os : {Os::Windows, Os::Linux, Os::Unknown}) EXPECT_EQ(label(esc, os), "Ctrl+Alt+Esc");
  EXPECT_EQ(label(chord(true, false, false, true, KeyCode::Digit4), Os::Windows), "Shift+Win+4");
  EXPECT_EQ(key_label(KeyCode::NumpadDecimal), "Num Decimal");
  EXPECT_EQ(key_label(KeyCode::IntlBackslash), "IntlBackslash");
  EXPECT_EQ(key_label(KeyCode::F12), "F12");
  EXPECT_EQ(key_label(KeyCode::ArrowLeft), "←");
  EXPECT_EQ(key_label(KeyCode::KeyA), "A");
}

TEST(Chords, Taken) {
  const std::string home = "is Marrowvane's own way home";
  const std::string system = "As a hotkey it may never be heard";
  const std::string character = "types a character";
  const std::string apps = "is a shortcut most apps have";
  struct Case {
    Chord c;
    Os os;
    // Each Case holds a chord, an OS and the expected text.
    std::string expect;  // a part of the text, or empty for free
  } cases[] = {
      {chord(true, true, true, false, KeyCode::Escape), Os::Linux, home},
      {chord(false, true, true, true, KeyCode::Escape), Os::Unknown, home},
      {chord(false, false, false, true, KeyCode::KeyC), Os::MacOs, apps},
      {chord(false, true, false, false, KeyCode::KeyC), Os::MacOs, ""},
      {chord(false, false, true, false, KeyCode::KeyE), Os::MacOs, "Option with this key " + character},
      {chord(false, false, true, false, KeyCode::KeyE), Os::Linux, "AltGr with this key " + character},
      {chord(false, false, true, false, KeyCode::KeyE), Os::Windows, ""},
      {chord(false, true, true, false, KeyCode::KeyE), Os::Windows, character},
      {chord(true, false, false, false, KeyCode::PrintScreen), Os::Windows, ""},
      {chord(false, false, false, false, KeyCode::PrintScreen), Os::Windows, "Windows takes screenshots with it"},
      {chord(true, false, false, true, KeyCode::Digit3), Os::MacOs, "macOS takes screenshots with it"},
      {chord(false, true, false, false, KeyCode::ArrowUp), Os::MacOs, "Mission Control"},
      {chord(false, true, true, false, KeyCode::F3), Os::Linux, "text console"},
      {chord(false, false, false, true, KeyCode::KeyL), Os::Windows, "Windows locks the screen"},
      {chord(false, true, false, false, KeyCode::KeyC), Os::Unknown, apps},
      {chord(false, false, true, false, KeyCode::KeyE), Os::Unknown, ""},
      {chord(false, false, false, true, KeyCode::Tab), Os::Unknown, ""},
  };
  for (const auto& c : cases) {
    const auto t = taken(c.c, c.os);
    if (c.expect.empty()) {
      // *t in the message is streamed only when the check fails, that is, when t holds a reason.
      EXPECT_FALSE(t) << label(c.c, c.os) << ": " << *t;
    } else {
      ASSERT_TRUE(t) << label(c.c, c.os);
      EXPECT_THAT(*t, ::testing::HasSubstr(c.expect));
    }
  }
  // The full text is the OS reason followed by the shared sentence about never being heard.
  EXPECT_EQ(*taken(chord(false, true, true, false, KeyCode::Delete), Os::Windows),
            "Ctrl+Alt+Delete: Windows keeps it to itself, so nothing else ever hears it; Ctrl+Alt+End sends it to a PC "
            "the pointer is on. As a hotkey it may never be heard, or it stops doing that here.");
}

TEST(Chords, BuiltInsGiveWayToConfiguredHotkeys) {
  const Chord end = chord(false, true, true, false, KeyCode::End);
  // Ctrl+Alt+End and Ctrl+Alt+F12 are built in; adding Shift gives no match, so matching is exact.
  EXPECT_EQ(built_in(end, {})->kind, Action::Kind::SendCtrlAltDel);
  EXPECT_EQ(built_in(chord(false, true, true, false, KeyCode::F12), {})->kind, Action::Kind::NextDriver);
  EXPECT_FALSE(built_in(chord(true, true, true, false, KeyCode::End), {}));
  const std::vector<Hotkey> mine{Hotkey{end, Action::home()}};
  // A configured hotkey on the same chord hides the built-in one.
  EXPECT_FALSE(built_in(end, mine));
}

}  // namespace
}  // namespace marrowvane_core::hotkeys
