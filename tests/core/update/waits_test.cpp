// A test build takes a shortened wait only as a plain whole number of seconds within an hour.
#include "core/update/waits.h"

#include <gtest/gtest.h>

#include "support/env_var.h"

namespace {

using marrowvane_test::EnvVar;
using namespace std::chrono_literals;

TEST(UpdateWaits, OnlyAPlainNumberOfSecondsWithinAnHourShortensAWait) {
  const char* name = marrowvane_core::update::kSettleVariable;
  const struct {
    std::optional<std::string> value;
    std::optional<std::chrono::seconds> wait;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"5", 5s},          {"0", 0s},           {"3600", 3600s},
      {"3601", std::nullopt},       {"-1", std::nullopt}, {"", std::nullopt}, {"5s", std::nullopt},
      {" 5", std::nullopt},         {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar set(name, c.value);
    EXPECT_EQ(marrowvane_core::update::shortened_wait(name), c.wait) << c.value.value_or("(unset)");
  }
}

}  // namespace
