#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A desk edge with nothing across; the pointer rests at the right edge.
struct EmptyEdge {
  explicit EmptyEdge(double resistance = 0, std::vector<NearbyComputer> nearby = {{"n1", "Laptop"}}) {
    EngineSettings s = Desk::quiet();
    s.edge_resistance = resistance;
    a = std::make_unique<Desk>(computer("A", {{0, 0, 1920, 1080}}), std::map<std::string, Offset>{{"A", {0, 0}}}, s);
    (*a)->set_nearby(std::move(nearby));
    a->move(1919, 500, 0, 0);
  }
  Routed push() { return a->move(1919, 500, 10, 0); }
  std::unique_ptr<Desk> a;
};

TEST(Nudge, GrowsWithThePushAndBecomesReady) {
  EmptyEdge e;
  for (int i = 1; i <= 11; ++i) EXPECT_THAT(e.push().effects, IsEmpty()) << i;
  EXPECT_THAT(words(e.push().effects), ElementsAre("Changed"));
  ASSERT_TRUE((*e.a)->nudge);
  EXPECT_EQ((*e.a)->nudge->progress, 0);
  EXPECT_EQ((*e.a)->nudge->id, "n1");
  EXPECT_EQ((*e.a)->nudge->side, hotkeys::Direction::Right);
  for (int i = 13; i <= 21; ++i) e.push();
  EXPECT_DOUBLE_EQ((*e.a)->nudge->progress, 0.5);
  for (int i = 22; i <= 29; ++i) e.push();
  EXPECT_FALSE((*e.a)->nudge->ready);
  e.push();
  EXPECT_TRUE((*e.a)->nudge->ready);
  EXPECT_TRUE((*e.a)->nudge_shown_at);
  // A ready offer stays while the pointer moves on, and goes after two minutes.
  e.a->move(1000, 500, -919, 0);
  EXPECT_TRUE((*e.a)->nudge);
  e.a->now += 120'000;
  EXPECT_THAT(words(e.a->move(1001, 500, 1, 0).effects), ElementsAre("Changed"));
  EXPECT_FALSE((*e.a)->nudge);
}

TEST(Nudge, ThresholdFollowsTheResistance) {
  EmptyEdge e(100);
  int pushes = 0;
  while (!((*e.a)->nudge && (*e.a)->nudge->ready) && pushes < 100) {
    e.push();
    ++pushes;
  }
  EXPECT_EQ(pushes, 50);  // 500 in pushes of 10
}

TEST(Nudge, SeveralNearbyShowProgressButNeverReady) {
  EmptyEdge e(0, {{"n1", "One"}, {"n2", "Two"}});
  for (int i = 0; i < 60; ++i) e.push();
  ASSERT_TRUE((*e.a)->nudge);
  EXPECT_EQ((*e.a)->nudge->name, "2 computers");
  EXPECT_FALSE((*e.a)->nudge->id);
  EXPECT_FALSE((*e.a)->nudge->ready);
}

TEST(Nudge, AnotherSideStartsAgainAndComingAwayWithdraws) {
  EmptyEdge e;
  for (int i = 0; i < 15; ++i) e.push();
  ASSERT_TRUE((*e.a)->nudge);
  // Pushing at the top edge starts from nothing and withdraws the offer.
  e.a->move(1000, 0, -919, -500);
  EXPECT_FALSE((*e.a)->nudge);
  e.a->move(1000, 0, 0, -10);
  EXPECT_EQ((*e.a)->nudge_push.side, kTop);
  EXPECT_DOUBLE_EQ((*e.a)->nudge_push.push, 10);
}

TEST(Nudge, OnlyTheEdgeOfTheDeskCounts) {
  EngineSettings s = Desk::quiet();
  Desk a(computer("A", {{0, 0, 1920, 1080}, {1920, 0, 1920, 800}}), {{"A", {0, 0}}}, s);
  a->set_nearby({{"n1", "Laptop"}});
  // Below the narrower screen: off the screens but inside the desk's bounds.
  a.move(3000, 799, 0, 0);
  a.move(3000, 799, 0, 10);
  EXPECT_EQ(a->nudge_push.push, 0);
}

TEST(Wake, PushingTowardASleepingComputerWakesItAtAPace) {
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"S", {1920, 0}}});
  DeviceInfo sleeper = computer("S", {{0, 0, 1920, 1080}});
  sleeper.wake.push_back(wake::Wake{});
  a->known["S"] = sleeper;
  a.move(1919, 500, 0, 0);
  std::vector<int> woke_on;
  for (int i = 1; i <= 30; ++i) {
    for (const auto& w : words(a.move(1919, 500, 10, 0).effects))
      if (w == "Wake(S)") woke_on.push_back(i);
  }
  // 120 in pushes of 10; the next reach of 120 is refused by the pace (within 5 s).
  EXPECT_THAT(woke_on, ElementsAre(12));
  // Five seconds on, the next reach of 120 is let through again.
  a.now += 5'000;
  int woke = 0;
  for (int i = 0; i < 12; ++i)
    for (const auto& w : words(a.move(1919, 500, 10, 0).effects)) woke += w == "Wake(S)";
  EXPECT_EQ(woke, 1);
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
