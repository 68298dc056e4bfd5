/*
 * Scenarios for sending the pointer to another computer on purpose rather than by moving across an
 * edge. These include going to a named computer, moving towards a side, touring the connected
 * computers, locking, the actions meant for the runtime, and sending Ctrl+Alt+Del. The helpers
 * call the engine's go_to and run_action with a fresh effect list and return what they produced.
 * Results are compared as effect words, with the mode, history and home point read straight from
 * the engine.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = hotkeys::Action::Kind;

// Without a point, go_to lands where each scenario below shows, usually the middle of the target's
// primary screen.
Effects go(Engine& e, std::string_view id, std::optional<Point> at = std::nullopt) {
  Effects out;
  e.go_to(id, at, out);
  return out;
}

Effects act(Engine& e, const hotkeys::Action& a) {
  Effects out;
  e.run_action(a, out);
  return out;
}

TEST(GoTo, LandsInTheMiddleOfThePrimaryScreen) {
  EngineSettings s;  // the clipboard follows the pointer
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {1920, 0}}}, s);
  DeviceInfo b = computer("B", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  b.monitors[0].primary = false;
  b.monitors[1].primary = true;
  a.connect(b);
  // B's primary is its second monitor, 1280x1024 at 1920,0, so its middle is 1920 + 640, 512. The
  // clipboard is sent because these settings keep sharing on.
  EXPECT_THAT(words(go(a.engine(), "B")), ElementsAre("Grab(true)", "Broadcast(PointerAt B)", "Send(B, Enter 2560,512)",
                                                     "SendClipboard(B)", "Changed"));
  const auto& went = std::get<past::Went>(a->past.back().second);
  EXPECT_EQ(went, (past::Went{"A", "B", past::kSent}));
  // Already there: nothing, the pointer stays put even for a given point.
  const Point pos = a->mode.pos;
  EXPECT_THAT(go(a.engine(), "B", Point{5, 5}), IsEmpty());
  EXPECT_EQ(a->mode.pos, pos);
}

// 1921 and 1081 halve to 960.5 and 540.5. The middle is not rounded to a whole point.
TEST(GoTo, OddSizedScreenLandsOnAHalfPoint) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 1921, 1081}}));
  EXPECT_THAT(words(go(a.engine(), "B")), ::testing::Contains("Send(B, Enter 960.5,540.5)"));
}

TEST(GoTo, FromPeerToPeerLetsTheFirstGo) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}, {"C", {200, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  a.connect(computer("C", {{0, 0, 100, 100}}));
  a.move(50, 50, 0, 0);
  go(a.engine(), "B");
  const Point home = a->home_at;
  a.key(KeyCode::KeyA, true);
  // KeyA is still held on B, so it is released there before B is left. The place to return to on A
  // stays the one saved when A was first left.
  EXPECT_THAT(words(go(a.engine(), "C")), ElementsAre("Send(B, KeyA up)", "Send(B, Leave)", "Broadcast(PointerAt C)",
                                                     "Send(C, Enter 50,50)", "Changed"));
  EXPECT_EQ(a->home_at, home);
}

TEST(GoTo, RefusesWhatCannotBeReached) {
  EngineSettings paused = Desk::quiet();
  paused.enabled = false;
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}, {"Z", {300, 0}}}, paused);
  a.connect(computer("B", {{0, 0, 100, 100}}));
  a.connect(computer("N", {{0, 0, 100, 100}}));
  a->layout.positions.erase("N");
  // With the engine paused, even a connected, placed computer is refused.
  EXPECT_THAT(go(a.engine(), "B"), IsEmpty());       // paused
  EXPECT_THAT(go(a.engine(), "A"), IsEmpty());       // already home
  a->set_settings(Desk::quiet());
  EXPECT_THAT(go(a.engine(), "Z"), IsEmpty());       // not connected
  EXPECT_THAT(go(a.engine(), "N"), IsEmpty());       // no position
  EXPECT_THAT(a->send_ctrl_alt_del("Z"), IsEmpty());
  ASSERT_THAT(go(a.engine(), "B"), ::testing::Not(IsEmpty()));
  // Pausing while at B returns the pointer home, and going to B is refused again.
  a->set_settings(paused);  // pausing brings the pointer home...
  EXPECT_TRUE(a->mode.local());
  go(a.engine(), "B");
  EXPECT_TRUE(a->mode.local());
}

TEST(Direction, ProbesTheMiddleThenAlongTheSide) {
  struct Case {
    Offset b_at;
    std::optional<Point> lands;
  } cases[] = {
      {{1920, 0}, Point{1, 540}},
      {{1920, 700}, Point{1, 110}},
      {{1940, 0}, std::nullopt},  // beyond the edge reach
  };
  for (const auto& c : cases) {
    Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", c.b_at}});
    a.connect(computer("B", {{0, 0, 1920, 1080}}));
    const Effects out = act(a.engine(), hotkeys::Action::towards(hotkeys::Direction::Right));
    if (!c.lands) {
      EXPECT_THAT(out, IsEmpty());
      continue;
    }
    EXPECT_THAT(words(out), ::testing::Contains(fmt::format("Send(B, Enter {},{})", c.lands->x, c.lands->y)));
  }
}

TEST(Direction, TowardThisComputerReturnsToWhereThePointerLeft) {
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {1920, 0}}});
  a.connect(computer("B", {{0, 0, 1920, 1080}}));
  a.move(300, 200, 0, 0);
  go(a.engine(), "B");
  // B lies to A's right, so moving left from B reaches A. The pointer is warped back to 300,200,
  // where it left A, rather than to a middle.
  EXPECT_THAT(words(act(a.engine(), hotkeys::Action::towards(hotkeys::Direction::Left))),
              ElementsAre("Send(B, Leave)", "Broadcast(PointerAt A)", "Grab(false)", "Warp(300,200)", "Changed"));
}

TEST(Next, WalksTheTourInNameOrder) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"x", {100, 0}}, {"y", {200, 0}}});
  DeviceInfo b = computer("y", {{0, 0, 100, 100}});
  b.name = "beta";
  DeviceInfo c = computer("x", {{0, 0, 100, 100}});
  c.name = "Gamma";
  // With no peers the tour has nowhere to go.
  EXPECT_THAT(act(a.engine(), hotkeys::Action::simple(Kind::Next)), IsEmpty());
  a.connect(b);
  a.connect(c);
  const auto next = hotkeys::Action::simple(Kind::Next);
  act(a.engine(), next);
  // "beta" comes before "Gamma", so the tour follows neither the ids (x before y) nor plain byte
  // order of names, where uppercase sorts first.
  EXPECT_EQ(a->mode.target, "y");  // beta
  act(a.engine(), next);
  EXPECT_EQ(a->mode.target, "x");  // Gamma
  act(a.engine(), next);
  // After the last computer the tour returns home.
  EXPECT_TRUE(a->mode.local());
}

TEST(Lock, FlipsOnlyWhileDriving) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  const auto lock = hotkeys::Action::simple(Kind::Lock);
  // Locking is refused while the pointer is at home.
  EXPECT_THAT(act(a.engine(), lock), IsEmpty());
  go(a.engine(), "B");
  EXPECT_THAT(words(act(a.engine(), lock)), ElementsAre("Changed"));
  EXPECT_TRUE(a->locked);
  a->relative = true;
  // With relative set, unlocking resends the pointer's spot on B, 50,50, where it entered.
  EXPECT_THAT(words(act(a.engine(), lock)), ElementsAre("Send(B, MouseMove 50,50)", "Changed"));
  EXPECT_FALSE(a->locked);
  // Asking for the state it already has yields no effect.
  EXPECT_THAT(a->set_locked(false), IsEmpty());
}

TEST(Actions, PauseDriverAndNextDriverAreForTheRuntime) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  EXPECT_THAT(words(act(a.engine(), hotkeys::Action::simple(Kind::Pause))), ElementsAre("SetEnabled(false)"));
  EXPECT_THAT(words(act(a.engine(), hotkeys::Action::be_driven_by("B"))), ElementsAre("SetDriver(B)"));
  EXPECT_THAT(words(act(a.engine(), hotkeys::Action::be_driven_by(std::nullopt))), ElementsAre("SetDriver(none)"));
  EXPECT_THAT(words(act(a.engine(), hotkeys::Action::simple(Kind::NextDriver))), ElementsAre("NextDriver"));
  // With the pointer at home, this action yields nothing.
  EXPECT_THAT(act(a.engine(), hotkeys::Action::simple(Kind::SendCtrlAltDel)), IsEmpty());
}

TEST(CtrlAltDel, GoesThereFirstThenSendsTheSixKeys) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  // Going to B comes first. The keys are then pressed Control, Alt, Delete and released in the
  // reverse order.
  EXPECT_THAT(words(a->send_ctrl_alt_del("B")),
              ElementsAre("Grab(true)", "Broadcast(PointerAt B)", "Send(B, Enter 50,50)", "Changed",
                          "Send(B, ControlLeft down)", "Send(B, AltLeft down)", "Send(B, Delete down)",
                          "Send(B, Delete up)", "Send(B, AltLeft up)", "Send(B, ControlLeft up)"));
  // Sending to the local computer only brings the pointer home from B. No keys follow.
  EXPECT_THAT(words(a->send_ctrl_alt_del("A")), ElementsAre("Send(B, Leave)", "Broadcast(PointerAt A)", "Grab(false)",
                                                            "Warp(50,50)", "Changed"));
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
