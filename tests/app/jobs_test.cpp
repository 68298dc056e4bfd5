// The one-shot jobs: one at a time, their outcome logged, their flag cleared at the end.
#include "app/jobs.h"

#include <gtest/gtest.h>

#include "app/log_capture.h"
#include "app/runtime/core_fixture.h"
#include "app/link/raw_peer.h"

namespace marrowvane::runtime::testing {
namespace {

using Jobs = CoreFixture;

TEST_F(Jobs, DriverInstallRunsElevatedOnceAndClearsItsFlag) {
  marrowvane_test::LogCapture log;
  s->displays_recheck = false;
  s->driver_install_running = true;
  EXPECT_FALSE(start_install_display_driver(*s)) << "one runs already";
  s->driver_install_running = false;
  ASSERT_TRUE(start_install_display_driver(*s));
  ASSERT_TRUE(marrowvane_test::eventually([&] { return !s->driver_install_running.load(); }));
  EXPECT_TRUE(s->displays_recheck.load());
  auto calls = platform->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "run_elevated --install-display-driver wait 180"), calls.end());
  // The in-memory platform, like this system, cannot run anything elevated.
  EXPECT_TRUE(log.has("WARN  marrowvane::runtime] could not start installing the display driver: "));
}

TEST_F(Jobs, LockScreenSwitchClearsItsFlag) {
  s->displays_recheck = false;
  ASSERT_TRUE(start_switch_lock_screen(*s, true));
  ASSERT_TRUE(marrowvane_test::eventually([&] { return !s->lock_screen_switch_running.load(); }));
  EXPECT_TRUE(s->displays_recheck.load());
}

}  // namespace
}  // namespace marrowvane::runtime::testing
