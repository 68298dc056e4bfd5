// When a still screen goes out once more, sharper.
#include <gtest/gtest.h>

#include "platform/video/still_resend.h"

namespace marrowvane_platform::video {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kBase = 4'000'000;

class Still : public ::testing::Test {
 protected:
  std::optional<uint32_t> after(std::chrono::milliseconds d, uint32_t current = kBase) {
    clock.advance(d);
    return resend.due(clock.now(), current, kBase);
  }
  marrowvane_core::clock::ManualClock clock;
  StillResend resend;
};

TEST_F(Still, OnceASecondAfterTheLastPictureThenNotAgainWithinFiveSeconds) {
  EXPECT_EQ(after(5s), std::nullopt) << "nothing was sent yet";
  resend.picture(clock.now());
  EXPECT_EQ(after(999ms), std::nullopt);
  EXPECT_EQ(after(1ms), 16'000'000u) << "four times the bit rate";
  // The same picture is never sent sharper twice.
  EXPECT_EQ(after(0ms), std::nullopt);
  EXPECT_EQ(after(2s), std::nullopt);

  // New pictures: a second after the last, yet within 5 s of the re-send, nothing.
  resend.picture(clock.now());
  clock.advance(1s);
  resend.picture(clock.now());
  EXPECT_EQ(after(1s), std::nullopt);
  EXPECT_EQ(after(900ms), std::nullopt);
  EXPECT_EQ(after(100ms), 16'000'000u) << "5 s after the last re-send";
  EXPECT_EQ(after(30s), std::nullopt);
}

TEST_F(Still, NoneWhileTheRateIsBelowTheOpeningRateAndAtMostFortyMegabits) {
  resend.picture(clock.now());
  EXPECT_EQ(after(2s, kBase - 1), std::nullopt) << "lowered for the path";
  EXPECT_EQ(after(1s, kBase - 1), std::nullopt);
  // Raised again, the still picture goes out sharper from the raised rate.
  EXPECT_EQ(after(0ms, kBase + 1'000'000), 20'000'000u);
  resend.picture(clock.now());
  EXPECT_EQ(after(6s, 15'000'000), 40'000'000u);
  resend.picture(clock.now());
  EXPECT_EQ(after(6s, 2'000'000'000), 40'000'000u) << "no overflow past 32 bits";
}

}  // namespace
}  // namespace marrowvane_platform::video
