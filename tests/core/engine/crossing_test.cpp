/*
 * Tests how the engine carries the pointer across screen edges to connected computers, using the
 * Desk harness from desk.h. A Desk holds the local computer, the placed computers with their
 * offsets, and the settings; connect adds a peer. move takes the pointer's position and its
 * relative motion and returns a Routed: Swallow when the engine took the event, Pass when it stays
 * local, along with effects rendered by words. Edge resistance, switch delay, double tap and dead
 * corners gate a crossing; tests move time by adding to now.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A (1920x1080 at the origin) with B placed at `b_at`; the pointer rests at the right edge.
struct TwoDesks {
  // B is placed right of A by default, and the pointer starts resting at A's right edge.
  explicit TwoDesks(EngineSettings s = Desk::quiet(), Offset b_at = {1920, 0})
      : a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", b_at}}, s) {
    a.connect(computer("B", {{0, 0, 1920, 1080}}));
    a.move(1919, 500, 0, 0);
  }
  // Pushes right by dx with the system keeping the pointer at x 1919; how many pushes crossed,
  // 0 when none did within `limit`.
  int pushes_to_cross(double dx, int limit, uint64_t step_ms = 10) {
    // Adds step_ms minus 10 to now before each push, so none at the default step, and returns the
    // number of the first push that is swallowed.
    for (int i = 1; i <= limit; ++i) {
      a.now += step_ms - 10;
      if (a.move(1919, 500, dx, 0).verdict == Verdict::Swallow) return i;
    }
    return 0;
  }
  Desk a;
};

TEST(Crossing, ResistanceDelayAndDoubleTap) {
  struct Case {
    const char* what;
    double resistance;
    uint64_t delay, tap;
    double dx;
    uint64_t step_ms;
    int crosses_on;
  } cases[] = {
      {"no resistance: the first push crosses", 0, 0, 0, 1, 10, 1},
      {"resistance 50, pushes of 10", 50, 0, 0, 10, 10, 5},
      {"delay 300, pushes every 100 ms", 0, 300, 0, 10, 100, 4},
      {"double tap alone: one touch never crosses", 0, 0, 400, 10, 10, 0},
  };
  // A fresh TwoDesks per case, so no press or clock carries over.
  for (const auto& c : cases) {
    EngineSettings s = Desk::quiet();
    s.edge_resistance = c.resistance;
    s.switch_delay_ms = c.delay;
    s.switch_double_tap_ms = c.tap;
    TwoDesks d(s);
    EXPECT_EQ(d.pushes_to_cross(c.dx, 10, c.step_ms), c.crosses_on) << c.what;
  }
}

// Computers placed but not connected sort before, between and after the connected ones: each
// connected computer is still found across its own edge, at its own position.
TEST(Crossing, ConnectedComputersAmongOthersPlaced) {
  EngineSettings s = Desk::quiet();
  s.edge_resistance = 0;
  s.switch_delay_ms = 0;
  s.switch_double_tap_ms = 0;
  struct Case {
    const char* what;
    double x, y, dx, dy;
    const char* lands;  // the arrival, none when the pointer stays
  } cases[] = {
      {"right, to B", 1919, 500, 5, 0, "Send(B, Enter 4,500)"},
      {"down, to Q", 900, 1079, 0, 5, "Send(Q, Enter 900,4)"},
      {"left, where A is placed but not connected", 0, 500, -5, 0, nullptr},
      {"up, where N is placed but not connected", 900, 0, 0, -5, nullptr},
  };
  for (const auto& c : cases) {
    Desk m(computer("M", {{0, 0, 1920, 1080}}),
           {{"A", {-1920, 0}}, {"B", {1920, 0}}, {"M", {0, 0}}, {"N", {0, -1080}}, {"Q", {0, 1080}}}, s);
    m.connect(computer("B", {{0, 0, 1920, 1080}}));
    m.connect(computer("Q", {{0, 0, 1920, 1080}}));
    // A still move first sets the position, so the next move is a push from there.
    m.move(c.x, c.y, 0, 0);
    const Routed r = m.move(c.x, c.y, c.dx, c.dy);
    if (c.lands) {
      EXPECT_EQ(r.verdict, Verdict::Swallow) << c.what;
      EXPECT_THAT(words(r.effects), ::testing::Contains(std::string(c.lands))) << c.what;
    } else {
      EXPECT_EQ(r.verdict, Verdict::Pass) << c.what;
      EXPECT_TRUE(m->mode.local()) << c.what;
    }
  }
}

TEST(Crossing, TurningToAnotherSideStartsAgain) {
  EngineSettings s = Desk::quiet();
  s.edge_resistance = 50;
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {1920, 0}}, {"C", {0, 1080}}}, s);
  a.connect(computer("B", {{0, 0, 1920, 1080}}));
  a.connect(computer("C", {{0, 0, 1920, 1080}}));
  a.move(1000, 1079, 0, 0);
  for (int i = 0; i < 4; ++i) a.move(1000, 1079, 0, 10);
  // Four pushes of 10 toward C add up to 40, short of the 50 resistance.
  EXPECT_DOUBLE_EQ(a->press->total, 40);
  // Moving onto the right edge turns the press to the right side, so its total restarts at the 10
  // of the next push.
  a.move(1919, 1000, 919, -79);  // now at the right edge, pushing right
  a.move(1919, 1000, 10, 0);
  EXPECT_EQ(a->press->side, kRight);
  EXPECT_DOUBLE_EQ(a->press->total, 10);
}

TEST(Crossing, DoubleTapCrossesOnTheSecondTouchWithinTheWindow) {
  EngineSettings s = Desk::quiet();
  s.switch_double_tap_ms = 400;
  TwoDesks d(s);
  EXPECT_EQ(d.a.move(1919, 500, 5, 0).verdict, Verdict::Pass);
  // Coming away only 3 keeps the press.
  d.a.move(1916, 500, -3, 0);
  ASSERT_TRUE(d.a->press);
  // Coming away 4 ends it and arms the double tap.
  d.a.move(1915, 500, -1, 0);
  EXPECT_FALSE(d.a->press);
  // The second touch within 400 ms crosses.
  EXPECT_EQ(d.a.move(1919, 500, 10, 0).verdict, Verdict::Swallow);

  TwoDesks late(s);
  late.a.move(1919, 500, 5, 0);
  late.a.move(1915, 500, -4, 0);
  // 500 ms is past the 400 ms window, so the next touch only starts again.
  late.a.now += 500;
  EXPECT_EQ(late.a.move(1919, 500, 10, 0).verdict, Verdict::Pass);
}

TEST(Crossing, DelayWaitStartsAgainAfterComingAway) {
  EngineSettings s = Desk::quiet();
  s.switch_delay_ms = 300;
  s.switch_double_tap_ms = 0;
  TwoDesks d(s);
  d.a.move(1919, 500, 5, 0);  // press begins
  d.a.now += 200;
  d.a.move(1915, 500, -4, 0);  // came away
  d.a.now += 200;
  // Coming away reset the wait, so 200 ms into the new press is short of 300, and it crosses at
  // 300.
  EXPECT_EQ(d.a.move(1919, 500, 5, 0).verdict, Verdict::Pass);  // a new press begins here
  d.a.now += 200;
  EXPECT_EQ(d.a.move(1919, 500, 5, 0).verdict, Verdict::Pass);
  d.a.now += 100;
  EXPECT_EQ(d.a.move(1919, 500, 5, 0).verdict, Verdict::Swallow);
}

TEST(Crossing, GapsWithinTheEdgeReachAreBridged) {
  struct Case {
    int32_t gap;
    double dx;
    bool crosses;
  } cases[] = {{8, 1, true}, {9, 1, false}, {9, 2, true}, {20, 13, true}, {20, 12, false}};
  for (const auto& c : cases) {
    TwoDesks d(Desk::quiet(), Offset{1920 + c.gap, 0});
    EXPECT_EQ(d.a.move(1919, 500, c.dx, 0).verdict == Verdict::Swallow, c.crosses) << c.gap << " " << c.dx;
  }
}

TEST(Crossing, DiagonalOutOfACornerTakesTheSideWithAComputer) {
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"C", {0, 1080}}});
  a.connect(computer("C", {{0, 0, 1920, 1080}}));
  a.move(1919, 1079, 0, 0);
  // Out of the bottom-right corner there is nothing to the right, so the bottom side, where C is,
  // is taken.
  const Routed r = a.move(1919, 1079, 10, 5);
  EXPECT_EQ(r.verdict, Verdict::Swallow);
  // The last history entry should be a Went record giving the side and the target.
  const auto* went = std::get_if<past::Went>(&a->past.back().second);
  ASSERT_NE(went, nullptr);
  EXPECT_EQ(went->how, kBottom);
  EXPECT_EQ(went->to, "C");
}

TEST(Crossing, DeadCornersHoldOnlyAtCornersOfTheDesk) {
  EngineSettings s = Desk::quiet();
  s.dead_corners = 1;
  s.dead_corner_px = 24;
  auto pushes_up_at = [&](std::vector<Rect> screens, double x) {
    Desk a(computer("A", screens), {{"A", {0, 0}}, {"B", {0, -1080}}}, s);
    // B spans -1920 to 1920 above A, so A's top-left corner has a computer across it.
    a.connect(computer("B", {{-1920, 0, 3840, 1080}}));
    a.move(x, 0, 0, 0);
    return a.move(x, 0, 0, -10).verdict;
  };
  // x 23 is within the 24 px dead corner and holds; x 24 crosses.
  EXPECT_EQ(pushes_up_at({{0, 0, 1920, 1080}}, 23), Verdict::Pass);
  EXPECT_EQ(pushes_up_at({{0, 0, 1920, 1080}}, 24), Verdict::Swallow);
  // Another screen just left of the corner: not a corner of the desk.
  EXPECT_EQ(pushes_up_at({{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}, 23), Verdict::Swallow);
  EXPECT_FALSE(dead_corner(std::vector<Rect>{{0, 0, 100, 100}}, 1, {5, 5}, 0));
}

TEST(Crossing, FromOnePeerToTheNextWithoutGrabbingAgain) {
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {1920, 0}}, {"C", {3840, 200}}});
  a.connect(computer("B", {{0, 0, 1920, 1080}}));
  a.connect(computer("C", {{0, 0, 1280, 720}}));
  a.move(1919, 500, 0, 0);
  ASSERT_EQ(a.move(1919, 500, 10, 0).verdict, Verdict::Swallow);
  // The relative move lands the pointer at B's own (1909, 500).
  a.move(1919, 500, 1900, 0);  // at B's own (1909, 500)
  const Routed r = a.move(1919, 500, 20, 0);
  EXPECT_EQ(r.verdict, Verdict::Swallow);
  // 1909 + 20 = 1929 passes B's width of 1920 by 9, and C sits 200 lower, so it enters at (9,
  // 300). The peer-to-peer move sends Leave to B and Enter to C.
  EXPECT_THAT(words(r.effects), ElementsAre("Send(B, Leave)", "Broadcast(PointerAt C)", "Send(C, Enter 9,300)",
                                            "Changed"));
  // C's lower edge has nothing across: the pointer slides along it and stays on C.
  const Routed stay = a.move(1919, 500, 0, 1000);
  // C is 720 tall, so a downward push stops at y 719.
  EXPECT_THAT(words(stay.effects), ElementsAre("Send(C, MouseMove 9,719)"));
  EXPECT_EQ(a->mode.target, "C");
}

TEST(Crossing, ArrivalCarriesTheLockStatesKnown) {
  TwoDesks d;
  // Tapping CapsLock while the state is undetermined does not make it known.
  d.a.tap(KeyCode::CapsLock);  // undetermined stays undetermined
  EXPECT_EQ(d.a->caps_lock, LockState::Undetermined);
  d.a->caps_lock = LockState::On;
  auto r = d.a.move(1919, 500, 10, 0);
  // A known caps state rides on Enter; when it is undetermined, Enter carries no locks.
  EXPECT_THAT(words(r.effects), ::testing::Contains("Send(B, Enter 9,500 locks caps=true)"));

  TwoDesks none;
  EXPECT_THAT(words(none.a.move(1919, 500, 10, 0).effects), ::testing::Contains("Send(B, Enter 9,500)"));
}

TEST(Crossing, WheelForAPeer) {
  EngineSettings s = Desk::quiet();
  s.swap_scroll_direction = true;
  Desk mac(computer("A", {{0, 0, 100, 100}}, Os::MacOs), {}, s);
  mac.connect(computer("W", {{0, 0, 100, 100}}, Os::Windows));
  mac.connect(computer("M", {{0, 0, 100, 100}}, Os::MacOs));
  mac.connect(computer("U", {{0, 0, 100, 100}}, Os::Unknown));
  using P = std::pair<float, float>;
  // With swap on a macOS host, only the Windows peer gets the vertical wheel flipped; the macOS
  // and Unknown peers get it as is.
  EXPECT_EQ(mac->wheel_for("W", 0, 3), (P{0, -3}));
  EXPECT_EQ(mac->wheel_for("M", 0, 3), (P{0, 3}));
  EXPECT_EQ(mac->wheel_for("U", 0, 3), (P{0, 3}));
  s.scroll_invert_y = true;
  mac->set_settings(s);
  // Inverting Y as well cancels the swap for the Windows peer.
  EXPECT_EQ(mac->wheel_for("W", 0, 3), (P{0, 3}));
}

TEST(Crossing, PeerWithoutScreensOrAbsurdGeometryNeverCrashes) {
  // Coordinates near the int32 limits and zero-sized screens test overflow in edge and offset
  // arithmetic.
  DeviceInfo huge = computer("B", {{2'000'000'000, 2'000'000'000, 2'000'000'000, 2'000'000'000},
                                   {-2'147'483'647, 0, 0, 0}});
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"B", {2'147'483'000, -2'147'483'000}}});
  a.connect(huge);
  a.connect(computer("C", {}));
  a.move(1919, 500, 0, 0);
  Effects all;
  auto keep = [&](Effects e) {
    for (auto& x : e) all.push_back(std::move(x));
  };
  // Huge deltas, a NaN position and a NaN delta are all fed in, then B is disconnected.
  for (double dx : {10.0, 1e308, -1e308}) keep(a.move(1919, 500, dx, 0).effects);
  Effects out;
  a->go_to("B", Point{std::nan(""), 5}, out);
  keep(std::move(out));
  keep(a.move(1919, 500, 1e9, 1e9).effects);
  keep(a.move(1919, 500, std::nan(""), 0).effects);
  keep(a->on_peer_disconnected("B"));
  // Every effect gathered must be usable, and the engine must end back on the local computer.
  expect_usable(all);
  EXPECT_TRUE(a->mode.local());
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
