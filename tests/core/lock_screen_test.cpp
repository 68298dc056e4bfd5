/*
 * Checks the lock-screen visit record: Visits keeps a reached name only while its locked flag is
 * set, once each, in first-arrival order. visit_note turns the names into one sentence, joining
 * the last two with "and" and any earlier ones with commas.
 */
#include "core/lock_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace marrowvane_core::lock_screen {
namespace {

TEST(LockScreenVisits, RecordsEachNameOnceAndOnlyWhileLocked) {
  Visits v;
  v.reached("Ann");
  EXPECT_TRUE(v.names.empty());
  // The Ann reached before locking was dropped, not held back, so only the later arrivals count.
  v.locked = true;
  v.reached("Ann");
  v.reached("Bob");
  v.reached("Ann");
  EXPECT_EQ(v.names, (std::vector<std::string>{"Ann", "Bob"}));
}

TEST(LockScreenVisits, NoteNamesEveryComputer) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "another computer"},
      {{"Ann"}, "Ann"},
      {{"Ann", "Bob"}, "Ann and Bob"},
      {{"Ann", "Bob", "Cy"}, "Ann, Bob and Cy"},
  };
  for (auto& [names, subject] : cases)
    EXPECT_EQ(visit_note(names), "While this PC was locked, " + subject + " typed at its lock screen");
}

}  // namespace
}  // namespace marrowvane_core::lock_screen
