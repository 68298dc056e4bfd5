#include "core/video/rate.h"

#include <gtest/gtest.h>

namespace marrowvane_core::video {
namespace {

RateReport rtt(uint32_t ms) { return {ms, false, false}; }
RateReport drop() { return {std::nullopt, true, false}; }
RateReport calm() { return {}; }
RateReport throttled() { return {std::nullopt, false, true}; }

TEST(Rate, QueueingIsARoundTripWellAboveItsMinimum) {
  // At its ceiling, so calm reports raise nothing.
  auto r = Rate::start(1'000'000, 100'000, 1'000'000, 60);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.observe(rtt(40)).first);
  EXPECT_EQ(r.observe(rtt(61)), std::pair(true, 700'000u));

  auto big = Rate::start(1'000'000, 100'000, 1'000'000, 60);
  big.observe(rtt(100));
  EXPECT_FALSE(big.observe(rtt(140)).first);
  EXPECT_FALSE(big.observe(rtt(150)).first);
  EXPECT_TRUE(big.observe(rtt(151)).first);
  // The threshold the log names: 1.5 times the minimum, and at least 20 ms above it.
  EXPECT_EQ(big.queueing_threshold(), 150u);
  EXPECT_EQ(r.queueing_threshold(), 60u);
  EXPECT_EQ(Rate::start(1'000'000, 100'000, 1'000'000, 60).queueing_threshold(), std::nullopt);
}

TEST(Rate, AtTheFloorFrameRateGivesWay) {
  auto r = Rate::start(200'000, 200'000, 2'000'000, 60);
  for (uint8_t want : {30, 15, 7, 5, 5}) {
    EXPECT_EQ(r.observe(drop()), std::pair(false, 200'000u));
    EXPECT_EQ(r.fps, want);
  }
  auto slow = Rate::start(200'000, 200'000, 2'000'000, 3);
  slow.observe(drop());
  EXPECT_EQ(slow.fps, 3);
  // A floor above the ceiling: the ceiling is the floor.
  auto low = Rate::start(1'000'000, 5'000'000, 500'000, 30);
  EXPECT_EQ(low.observe(drop()).second, 700'000u);
  EXPECT_EQ(low.observe(drop()).second, 500'000u);
}

TEST(Rate, RaisesFrameRateBeforeBitRateAfterTwoCalmReports) {
  auto r = Rate::start(200'000, 200'000, 1'600'000, 60);
  r.observe(drop());  // fps 30
  EXPECT_FALSE(r.observe(calm()).first);
  EXPECT_EQ(r.fps, 30);
  EXPECT_FALSE(r.observe(calm()).first);
  EXPECT_EQ(r.fps, 60);
  r.observe(calm());
  EXPECT_EQ(r.observe(calm()), std::pair(true, 300'000u));
  // Never past the ceiling.
  auto near = Rate::start(1'550'000, 200'000, 1'600'000, 60);
  near.observe(calm());
  EXPECT_EQ(near.observe(calm()), std::pair(true, 1'600'000u));
  near.observe(calm());
  EXPECT_FALSE(near.observe(calm()).first);
  EXPECT_EQ(near.calm, 2u);
}

TEST(Rate, ThrottlingStepsDownOnceAndHoldsEverything) {
  auto r = Rate::start(1'000'000, 100'000, 2'000'000, 60);
  EXPECT_EQ(r.observe(throttled()), std::pair(true, 700'000u));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.observe(throttled()), std::pair(false, 700'000u));
  EXPECT_EQ(r.calm, 0u);
  r.observe(calm());
  EXPECT_EQ(r.calm, 1u);
  // Throttled anew after a calm report: down again; trouble while throttled: down too.
  EXPECT_EQ(r.observe(throttled()).second, 489'999u);  // 0.7 in binary is a hair under
  EXPECT_EQ(r.observe({std::nullopt, true, true}).second, 342'999u);
}

TEST(Rate, OldMinimumIsForgottenAfterTwoWindows) {
  auto r = Rate::start(1'000'000, 100'000, 2'000'000, 60);
  r.observe(rtt(20));
  for (int i = 2; i <= 39; ++i) r.observe(rtt(30));
  // Report 40, window 2: window 1's minimum (20) still counts, so 45 is queueing.
  EXPECT_TRUE(r.observe(rtt(45)).first);
  // Report 41 opens window 3, which remembers only window 2 (30): 45 is calm.
  EXPECT_FALSE(r.observe(rtt(45)).first);
  EXPECT_EQ(r.window, 1u);
  EXPECT_EQ(r.min_before, 30u);
  EXPECT_EQ(r.calm, 1u);
}

TEST(KeyframeGate, DueOneRoundTripAndTwoHundredMillisecondsAfterTheLast) {
  KeyframeGate g;
  const auto t0 = clock::Instant(std::chrono::hours(1));
  EXPECT_TRUE(g.due(t0, 50));
  g.last = t0;
  EXPECT_FALSE(g.due(t0 + std::chrono::milliseconds(249), 50));
  EXPECT_TRUE(g.due(t0 + std::chrono::milliseconds(250), 50));
  EXPECT_FALSE(g.due(t0 + std::chrono::milliseconds(199), std::nullopt));
  EXPECT_TRUE(g.due(t0 + std::chrono::milliseconds(200), std::nullopt));
  EXPECT_FALSE(g.due(t0 + std::chrono::hours(1000), UINT32_MAX));
}

}  // namespace
}  // namespace marrowvane_core::video
