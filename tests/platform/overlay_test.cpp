// The overlays' states and looks, drawn into the in-memory surface.
#include "platform/overlay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/log.h"
#include "platform/main_queue.h"
#include "platform/memory/memory_platform.h"
#include "platform/menu.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using marrowvane_test::eventually;

// Each test starts from a reset overlay state, claims the main queue for the test thread so that
// queued work can be drained here, and gets a fresh in-memory platform whose surface records what
// the overlays draw.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the queue is claimed and drained, so that nothing left from an
    // earlier test is drawn onto the new surface.
    overlay::reset_for_tests();
    MainQueue::instance().claim_main_thread();
    platform = std::make_shared<MemoryPlatform>();
    MainQueue::instance().drain();
  }
  void TearDown() override {
    overlay::reset_for_tests();
    MainQueue::instance().drain();
  }
  // Drains the main queue first, so the returned state includes every overlay change made before
  // the call.
  MemorySurface::State drawn() {
    MainQueue::instance().drain();
    return platform->surface()->state();
  }
  // Drains the main queue until the condition holds.
  bool drawn_until(const std::function<bool(const MemorySurface::State&)>& cond) {
    return eventually([&] {
      MainQueue::instance().drain();
      return cond(platform->surface()->state());
    });
  }
  std::shared_ptr<MemoryPlatform> platform;
};

TEST_F(Overlay, CurtainCoversEveryScreenWithItsTextsAndComesDown) {
  platform->surface()->set_screens({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  std::vector<bool> heard;
  overlay::watch_curtain_shown([&](bool shown) { heard.push_back(shown); });
  overlay::set_curtain("Ada's laptop");
  // The same text a second time must neither rebuild the windows nor tell the watcher again.
  overlay::set_curtain("Ada's laptop");
  auto s = drawn();
  ASSERT_EQ(s.frames.size(), 2u);
  ASSERT_TRUE(s.paint);
  EXPECT_DOUBLE_EQ(s.paint->alpha, overlay::kCurtainAlpha);
  EXPECT_FALSE(s.paint->white);
  EXPECT_EQ(s.paint->first, "In use from Ada's laptop");
  EXPECT_EQ(s.paint->second, "Ctrl+Alt+Esc shows the screen here");
  EXPECT_TRUE(overlay::curtained());
  EXPECT_TRUE(overlay::curtain_shown());
  EXPECT_EQ(overlay::window_ids().size(), 2u);
  // One rebuild covers both screens, even though set_curtain was called twice.
  EXPECT_EQ(s.rebuilds, 1u);

  // A new text only repaints: the rebuild count stays at 1.
  overlay::set_curtain("Ada's laptop and Bo's phone");
  EXPECT_EQ(drawn().paint->first, "In use from Ada's laptop and Bo's phone");
  EXPECT_EQ(drawn().rebuilds, 1u);

  overlay::set_curtain(std::nullopt);
  s = drawn();
  EXPECT_TRUE(s.frames.empty());
  EXPECT_FALSE(overlay::curtained());
  EXPECT_FALSE(overlay::curtain_shown());
  EXPECT_TRUE(overlay::window_ids().empty());
  // Exactly one report per real change, with the repeated set_curtain heard nowhere.
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

// Dim levels are clamped into 0 to 1, and a dim of 0 still keeps its window while the dim is
// marked as used.
TEST_F(Overlay, DimIsClampedAndKeepsItsWindowsWhileUsed) {
  overlay::set_dim(1.5);
  EXPECT_DOUBLE_EQ(drawn().paint->alpha, 1.0);
  overlay::set_dim(-1);
  auto s = drawn();
  EXPECT_EQ(s.frames.size(), 1u);
  EXPECT_DOUBLE_EQ(s.paint->alpha, 0.0);
  // swap_dim_used hands back the previous flag (true here); once the dim is unused, a refresh
  // drops its window.
  EXPECT_TRUE(overlay::swap_dim_used(false));
  overlay::refresh();
  EXPECT_TRUE(drawn().frames.empty());

  // Under the curtain the dim never lightens it.
  overlay::set_dim(0.3);
  overlay::set_curtain("x");
  // With a dim of 0.3 under the curtain, the curtain's own alpha still wins.
  EXPECT_DOUBLE_EQ(drawn().paint->alpha, overlay::kCurtainAlpha);
}

// While leaving the windows out of captures fails, the curtain is drawn fully transparent and not
// reported as shown; only a later successful retry raises it, and the watcher hears true once.
TEST_F(Overlay, ACurtainNobodyCanSeeDoesNotCount) {
  std::atomic<int> asked{0};
  // The first request to leave the windows out of running captures fails, the retry works.
  overlay::set_refilter([&] { return ++asked >= 2; });
  std::vector<bool> heard;
  overlay::watch_curtain_shown([&](bool shown) { heard.push_back(shown); });
  overlay::set_curtain("Ada");
  auto s = drawn();
  ASSERT_TRUE(s.paint);
  EXPECT_DOUBLE_EQ(s.paint->alpha, 0.0);
  EXPECT_TRUE(overlay::curtained());
  EXPECT_FALSE(overlay::curtain_shown());
  // The retry happens while the queue is being drained, so the test polls instead of checking
  // once.
  ASSERT_TRUE(drawn_until([](const auto& st) { return st.paint && st.paint->alpha > 0.9; }));
  EXPECT_TRUE(overlay::curtain_shown());
  EXPECT_GE(asked.load(), 2);
  EXPECT_EQ(heard, std::vector<bool>{true});
}

TEST_F(Overlay, FlashBlinksWhiteAndStops) {
  overlay::set_flash(true);
  ASSERT_TRUE(drawn_until([](const auto& st) { return st.paint && st.paint->white; }));
  EXPECT_DOUBLE_EQ(platform->surface()->state().paint->alpha, overlay::kFlashAlpha);
  ASSERT_TRUE(drawn_until([](const auto& st) { return st.paint && !st.paint->white; }));
  overlay::set_flash(false);
  auto s = drawn();
  // After stopping, either the windows are gone or what is left is not white.
  EXPECT_TRUE(s.frames.empty() || !s.paint || !s.paint->white);
}

TEST_F(Overlay, LaserDotIsCentredOnItsPointAndHidesKeepingItsWindow) {
  overlay::set_laser(Point{100, 100});
  auto s = drawn();
  // A 26 by 26 dot centred on 100: 100 − 13 = 87 on both axes.
  EXPECT_EQ(s.dot, (RawRect{87, 87, 26, 26}));
  EXPECT_EQ(overlay::window_ids(), std::vector<uint32_t>{99});
  overlay::set_laser(std::nullopt);
  s = drawn();
  EXPECT_EQ(s.dot, std::nullopt);
  // Hiding the dot keeps its window, so the id stays the same.
  EXPECT_EQ(overlay::window_ids(), std::vector<uint32_t>{99});
}

TEST_F(Overlay, AnUnrenewedCurtainComesDownAfterTenSeconds) {
  marrowvane_core::clock::ManualClock clock;
  marrowvane_core::clock::set_current(&clock);
  marrowvane_core::log::Capture logs;
  overlay::set_curtain("Ada");
  clock.advance(std::chrono::seconds(9));
  // Renewing at 9 seconds restarts the 10-second count from there.
  overlay::renew_curtain();
  // This real sleep gives whatever watches the timeout a chance to run while the manual clock
  // stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(overlay::curtained());
  // Ten seconds past the renewal, the curtain is due to come down.
  clock.advance(std::chrono::seconds(10));
  EXPECT_TRUE(eventually([] { return !overlay::curtained(); }, std::chrono::seconds(3)));
  EXPECT_TRUE(logs.contains("nothing has renewed the curtain for 10 seconds: taking it down"));
  // Clears the pointer to this local clock, which is destroyed when the test ends.
  marrowvane_core::clock::set_current(nullptr);
}

// The child process raises a curtain with a lock command that writes a marker file, then
// terminates; the parent expects the marker to appear.
TEST(OverlayDeathTest, ACrashUnderTheCurtainLocksTheScreen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this body again in a new process: the marker's name travels in the
  // environment so that both agree on it.
  if (getenv("MARROWVANE_TEST_LOCK_MARKER") == nullptr) {
    // The name uses the parent's pid, and the child takes it from the environment, so both
    // processes use the same file.
    auto name = std::filesystem::temp_directory_path() / ("marrowvane-locked-" + std::to_string(getpid()));
    setenv("MARROWVANE_TEST_LOCK_MARKER", name.c_str(), 1);
    // Clears a marker left from an earlier run, so only this crash can create it.
    std::filesystem::remove(name);
  }
  std::filesystem::path marker = getenv("MARROWVANE_TEST_LOCK_MARKER");
  EXPECT_DEATH(
      {
        overlay::reset_for_tests();
        overlay::set_lock_command({"/bin/sh", "-c", "echo locked > '" + marker.string() + "'"});
        overlay::set_curtain("Ada");
        std::terminate();
      },
      "");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  std::filesystem::remove(marker);
}

TEST(Menu, KeepsTheLatestCallbackForTheTrayAndTheShortcut) {
  std::vector<int> got;
  // The first callback is replaced by the second, so neither action is seen with 100 added.
  menu::imp::install([&](uint8_t v) { got.push_back(100 + v); });
  menu::imp::install([&](uint8_t v) { got.push_back(v); });
  menu::imp::reopen();
  menu::imp::open_settings();
  EXPECT_EQ(got, (std::vector<int>{1, 0}));
  // Clears the callback, which still refers to this test's vector.
  menu::imp::install(nullptr);
}

}  // namespace
}  // namespace marrowvane_platform
