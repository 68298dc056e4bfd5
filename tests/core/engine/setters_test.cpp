/*
 * Exercises the engine's setters, layout edits and its history text through the Desk test harness,
 * which builds a local computer with a 100×100 screen and optional layout positions. Each setter
 * returns the effects it caused, rendered by words() as short strings, so the tests check both
 * what is told to peers and that repeating an unchanged value returns nothing. Several tests first
 * connect B and call go_to so that the pointer is on B, because disabling, moving and describing
 * behave differently while another computer is being driven. The history tests push entries
 * straight into past and read them back through recent_past.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/identity.h"
#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A first change broadcasts and marks the desk changed; the same value again must return no
// effects at all.
TEST(Setters, ChangesAreToldOnceAndKnownFollows) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  // A name change is also stored with the layout, which a privacy change below is not.
  EXPECT_THAT(words(a->set_local_name("Desk")), ElementsAre("Broadcast(DeviceInfo A)", "StoreLayout", "Changed"));
  EXPECT_THAT(a->set_local_name("Desk"), IsEmpty());
  EXPECT_THAT(words(a->set_local_privacy(true)), ElementsAre("Broadcast(DeviceInfo A)", "Changed"));
  // The local computer's own entry in known picks up the new privacy flag.
  EXPECT_TRUE(a->known.at("A").privacy);
  EXPECT_THAT(a->set_local_privacy(true), IsEmpty());

  // Two wake entries that differ only in their first MAC byte.
  wake::Wake w1, w2;
  w1.mac.bytes[0] = 1;
  w2.mac.bytes[0] = 2;
  EXPECT_THAT(words(a->set_local_wake({w1, w2})), ElementsAre("Broadcast(DeviceInfo A)"));
  // Swapping the order counts as a change, so the list is compared in order rather than as a set.
  EXPECT_THAT(words(a->set_local_wake({w2, w1})), ElementsAre("Broadcast(DeviceInfo A)"));
  EXPECT_THAT(a->set_local_wake({w2, w1}), IsEmpty());
}

TEST(Setters, Battery) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  // With no battery reported, this call changes nothing and returns no effects.
  EXPECT_THAT(a->set_local_battery(false, 77, false), IsEmpty());
  EXPECT_THAT(a->set_local_battery(true, 0, false), ::testing::Not(IsEmpty()));
  a->set_local_battery(true, 50, true);
  // Losing the battery after reporting 50% is a change, and local.battery reads false afterwards.
  EXPECT_THAT(a->set_local_battery(false, 50, true), ::testing::Not(IsEmpty()));
  EXPECT_FALSE(a->local.battery);
}

TEST(Setters, NearbyAndTheNudge) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  // Setting the nearby list tells nobody by itself, and an identical list is no change.
  EXPECT_THAT(a->set_nearby({{"n1", "One"}, {"n2", "Two"}}), IsEmpty());
  EXPECT_THAT(a->set_nearby({{"n1", "One"}, {"n2", "Two"}}), IsEmpty());
  // The order given is kept: n2 comes first because it was passed first.
  a->set_nearby({{"n2", "Two"}, {"n1", "One"}});
  EXPECT_EQ(a->nearby.front().id, "n2");
  // A nudge about several computers, with no target id and not confirmed.
  a->nudge = Nudge{"2 computers", 2, hotkeys::Direction::Right, 0.5, std::nullopt, false};
  // The untargeted nudge stays quiet when the nearby list changes to another computer.
  EXPECT_THAT(a->set_nearby({{"n3", "Three"}}), IsEmpty());
  // An empty nearby list gives a Changed effect while that nudge is set.
  EXPECT_THAT(words(a->set_nearby({})), ElementsAre("Changed"));
  // A confirmed nudge aimed at n3, with fraction 1.
  a->nudge = Nudge{"Three", 1, hotkeys::Direction::Right, 1, "n3", true};
  // Confirming an id the nudge does not name is ignored, and the nudge is kept.
  EXPECT_THAT(a->confirm_nudge("n9"), IsEmpty());
  EXPECT_TRUE(a->nudge);
  // Once n3 is no longer nearby, the targeted nudge is dropped and the desk reports a change.
  EXPECT_THAT(words(a->set_nearby({{"n4", "Four"}})), ElementsAre("Changed"));
  EXPECT_FALSE(a->nudge);
}

TEST(Setters, SettingsPausedWhileDrivingBringTheMouseHome) {
  // A sits at (0,0) and B at (100,0), so B lies past A's right edge.
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  EXPECT_THAT(words(a->set_settings(Desk::quiet())), ElementsAre("Changed"));
  Effects out;
  // The pointer is now on B and no point is given; from here on, A is driving B.
  a->go_to("B", std::nullopt, out);
  EngineSettings paused = Desk::quiet();
  paused.enabled = false;
  // Disabling while driving B ends the visit first: B is told Leave, peers learn the pointer is on
  // A, input is ungrabbed, and the pointer is warped to (50,50), the middle of A's 100×100 screen;
  // two Changed effects follow.
  EXPECT_THAT(words(a->set_settings(paused)), ElementsAre("Send(B, Leave)", "Broadcast(PointerAt A)", "Grab(false)",
                                                          "Warp(50,50)", "Changed", "Changed"));
}

TEST(LayoutEdits, MovingKeepsThePointerOnTheSameSpot) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  Effects out;
  // The given point (10,20) is local to B, so in desk terms the pointer is at B's offset (100,0)
  // plus (10,20).
  a->go_to("B", Point{10, 20}, out);
  const uint64_t before = a->layout.updated_at;
  // Moving B to (0,500) shifts the pointer with it: (0,500) + (10,20) = (10,520).
  const Effects moved = a->move_device("B", 0, 500);
  EXPECT_THAT(words(moved), ElementsAre("Broadcast(Layout)", "StoreLayout", "Changed"));
  EXPECT_EQ(a->mode.pos, (Point{10, 520}));
  const auto* sent = std::get_if<Effect::Broadcast>(&moved[0].value);
  // The broadcast layout carries a newer stamp than the one before the move.
  EXPECT_GT(sent->message.get_if<Message::Kind::Layout>()->updated_at, before);
  // An id that is neither known nor connected still gets a position.
  a->move_device("Stranger", 7, 7);
  EXPECT_EQ(a->layout.positions.at("Stranger"), (Offset{7, 7}));
  // Replacing the layout drops every other position, A's included; the pointer follows B to
  // (-100,0) + (10,20) = (-90,20).
  a->replace_layout({{"B", {-100, 0}}});
  EXPECT_EQ(a->layout.positions.size(), 1u);
  EXPECT_EQ(a->mode.pos, (Point{-90, 20}));
}

TEST(LayoutEdits, ForgetAndRename) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}, {"Old", {200, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  a->known["Old"] = computer("Old", {{0, 0, 100, 100}});
  // Forgetting the connected B or the local A is refused with no effects.
  EXPECT_THAT(a->forget_device("B"), IsEmpty());
  EXPECT_THAT(a->forget_device("A"), IsEmpty());
  // An id that was never known is still recorded as forgotten, and the layout is broadcast and
  // stored.
  EXPECT_THAT(words(a->forget_device("Never")), ElementsAre("Broadcast(Layout)", "StoreLayout", "Changed"));
  EXPECT_TRUE(a->forgotten.contains("Never"));

  EXPECT_THAT(a->rename_device("Old", "B"), IsEmpty());  // B has a position already
  const uint64_t stamp = a->layout.updated_at;
  // A rename is stored but not broadcast, and it carries the position and the known entry over to
  // the new id.
  EXPECT_THAT(words(a->rename_device("Old", "New")), ElementsAre("StoreLayout", "Changed"));
  EXPECT_EQ(a->layout.positions.at("New"), (Offset{200, 0}));
  EXPECT_EQ(a->known.at("New").id, "New");
  EXPECT_FALSE(a->known.contains("Old"));
  // The rename leaves the layout stamp untouched.
  EXPECT_EQ(a->layout.updated_at, stamp);
}

TEST(RecentPast, ReadsAsPlainLines) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  // With an empty history the first line is "Nothing yet.", followed by the present-state lines.
  EXPECT_THAT(a->recent_past(a.clock.wall_ms()),
              ElementsAre("Nothing yet.", "Now: the pointer is on Computer A", "Held at this desk: nothing",
                          "Buttons held: nothing"));
  const uint64_t now = a.clock.wall_ms();
  // A destination id of 16 characters that is not in known is shown cut to its first ten
  // characters; 61.5 s is written as "1 min 1 s", so part seconds are dropped.
  a->past.emplace_back(now - 61'500, past::Went{"A", "abcdefghijklmnop", 1});
  a->past.emplace_back(now - 3'600'000, past::Hotkey{hotkeys::Action::towards(hotkeys::Direction::Up),
                                                     hotkeys::Chord{true, true, false, false, KeyCode::KeyU}});
  // A time stamped 5 s after now is shown as "0 s before" rather than a negative age.
  a->past.emplace_back(now + 5'000, past::InputLost{});
  a->known["Q"] = computer("Q", {});
  // A known computer with an empty name gives an empty name in its line, hence the doubled space
  // before "took".
  a->known["Q"].name = "";
  // 59.999 s reads as "59 s": ages are cut down, not rounded.
  a->past.emplace_back(now - 59'999, past::Took{"Q"});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  // Three keys are held here; the line names ShiftLeft and counts the other two.
  a.key(KeyCode::ShiftLeft, true);
  a.key(KeyCode::KeyA, true);
  a.key(KeyCode::KeyB, true);
  Effects out;
  a->go_to("B", std::nullopt, out);
  a.button(MouseButton::Left, true);
  // The lines come out in the order the entries were added, not sorted by their times, and the
  // go_to above adds its own entry last.
  EXPECT_THAT(a->recent_past(now),
              ElementsAre("1 min 1 s before  \u00b7  The pointer went from Computer A to abcdefghij, across Computer A's "
                          "right edge",
                          "1 h 0 min before  \u00b7  Hotkey Ctrl+Shift+U: Go up",
                          "0 s before  \u00b7  Input went where Marrowvane cannot hear it (a locked screen, Ctrl+Alt+Del); "
                          "everything held was let go of",
                          "59 s before  \u00b7   took this computer's pointer",
                          "0 s before  \u00b7  The pointer went from Computer A to Computer B, sent, not pushed",
                          "Now: the pointer is on Computer B", "Held at this desk: ShiftLeft, 2 other keys",
                          "Held on Computer B as sent: ShiftLeft", "Buttons held: Left"));
}

TEST(RecentPast, ComputersOfOneNameAreToldApartByTheirKeys) {
  auto here = computer("A", {{0, 0, 100, 100}});
  // Both computers get the same name, so their names alone cannot tell them apart.
  here.name = "vm";
  Desk a(here, {{"A", {0, 0}}, {"B", {100, 0}}});
  auto there = computer("B", {{0, 0, 100, 100}});
  there.name = "vm";
  a.connect(there);
  a->known["C"] = computer("C", {});
  const uint64_t now = a.clock.wall_ms();
  a->past.emplace_back(now - 1'000, past::Went{"A", "B", 1});
  a->past.emplace_back(now - 1'000, past::Took{"C"});
  // A shared name is followed by " · key " and the shortened id.
  const std::string here_named = "vm \u00b7 key " + std::string(marrowvane_core::identity::short_("A"));
  const std::string there_named = "vm \u00b7 key " + std::string(marrowvane_core::identity::short_("B"));
  const auto lines = a->recent_past(now);
  // Guards the two index reads below.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1 s before  \u00b7  The pointer went from " + here_named + " to " + there_named + ", across " +
                          here_named + "'s right edge");
  // A name of its own is left as it is.
  EXPECT_EQ(lines[1], "1 s before  \u00b7  Computer C took this computer's pointer");
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
