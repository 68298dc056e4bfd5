// Repeated log lines: one kind from one source is logged once a quiet time, the next one with
// how many were held back; other kinds and sources are not held back by it.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log_repeats.h"

namespace {

namespace mc = marrowvane_core;
using mc::log::Repeats;

class LogRepeats : public ::testing::Test {
 protected:
  LogRepeats() { mc::clock::set_current(&manual); }
  ~LogRepeats() override { mc::clock::set_current(nullptr); }
  mc::clock::ManualClock manual;
};

TEST_F(LogRepeats, OneLineAQuietTimeWithTheCountHeldBack) {
  Repeats repeats(std::chrono::seconds(60));
  EXPECT_EQ(repeats.admit("not paired", "stranger"), 0u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(repeats.admit("not paired", "stranger"), std::nullopt);
  // Another source and another kind are not held back by the first.
  EXPECT_EQ(repeats.admit("not paired", "other"), 0u);
  EXPECT_EQ(repeats.admit("unreadable", "stranger"), 0u);
  // Exactly the quiet time is still quiet; past it the next line carries the count.
  manual.advance(std::chrono::seconds(60));
  EXPECT_EQ(repeats.admit("not paired", "stranger"), std::nullopt);
  manual.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(repeats.admit("not paired", "stranger"), 501u);
  EXPECT_EQ(repeats.admit("not paired", "stranger"), std::nullopt);
  EXPECT_EQ(Repeats::held_back(0), "");
  EXPECT_EQ(Repeats::held_back(501), " (and 501 more like it)");
}

TEST_F(LogRepeats, ManyMadeUpSourcesShareOneLine) {
  Repeats repeats(std::chrono::seconds(60));
  size_t logged = 0;
  for (int i = 0; i < 10'000; ++i)
    if (repeats.admit("not paired", "key-" + std::to_string(i))) ++logged;
  // One line for each of the first 256 keys and one for all the rest, not one per made-up key.
  EXPECT_EQ(logged, 257u);
}

}  // namespace
