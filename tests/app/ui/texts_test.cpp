#include "app/ui/texts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/env_var.h"

namespace marrowvane::ui {
namespace {

// Sets the zone for one test and makes the C library read it.
struct Zone {
  explicit Zone(const char* tz) : var("TZ", tz) { ::tzset(); }
  ~Zone() { ::tzset(); }
  marrowvane_test::EnvVar var;
};

TEST(Texts, ClockTime) {
  Zone utc("UTC");
  EXPECT_EQ(clock_time(-1), "23:59");
  EXPECT_EQ(clock_time(0), "00:00");
  EXPECT_EQ(clock_time(7 * 3600'000 + 5 * 60'000), "07:05");
  EXPECT_EQ(clock_time(100'000'000'000'000'000), "later");
  EXPECT_EQ(clock_time(INT64_MIN), "later");
  EXPECT_EQ(clock_time(INT64_MAX), "later");
  EXPECT_EQ(clock_time_of(UINT64_MAX), "later");
}

TEST(Texts, ClockTimeUsesTheOffsetOfThatMoment) {
  Zone berlin("Europe/Berlin");
  // 2024-07-01 12:00 UTC is summer time (+2); 2024-01-01 12:00 UTC is winter (+1).
  EXPECT_EQ(clock_time(1'719'835'200'000), "14:00");
  EXPECT_EQ(clock_time(1'704'110'400'000), "13:00");
}

TEST(Texts, CapitalizeFirst) {
  EXPECT_EQ(capitalize_first(""), "");
  EXPECT_EQ(capitalize_first("éa"), "Éa");
  EXPECT_EQ(capitalize_first("ßx"), "SSx");
  EXPECT_EQ(capitalize_first("1 monitor"), "1 monitor");
}

}  // namespace
}  // namespace marrowvane::ui
