// Monitors and the screens made for other computers, on a real X server.
#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::Xvfb;

// A 3840×1080 framebuffer whose one real monitor covers its left half: the right half is free.
class X11Displays : public ::testing::Test {
 protected:
  void SetUp() override {
    XRRMonitorInfo* m = XRRAllocateMonitor(user.dpy(), 0);
    m->name = XInternAtom(user.dpy(), "real", 0);
    m->primary = 1;
    m->x = 0;
    m->y = 0;
    m->width = 1920;
    m->height = 1080;
    m->mwidth = 508;
    m->mheight = 286;
    XRRSetMonitor(user.dpy(), user.root(), m);
    XFree(m);
    XSync(user.dpy(), 0);
    auto made = x11::X11Platform::open(server.display());
    ASSERT_TRUE(made) << made.error().chain();
    platform = *made;
  }

  Xvfb server{3840, 1080};
  Harness user{server.display()};
  std::shared_ptr<x11::X11Platform> platform;
};

TEST_F(X11Displays, ListsTheRealMonitorWithoutTheWholeFramebuffer) {
  auto monitors = platform->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].name, "Display 1");
  EXPECT_EQ(monitors[0].rect, (RawRect{0, 0, 1920, 1080}));
  EXPECT_TRUE(monitors[0].primary);
  EXPECT_EQ(monitors[0].size_mm, (std::array<uint16_t, 2>{508, 286}));
  EXPECT_EQ(monitors[0].scale, 1.0f);
}

TEST_F(X11Displays, MakesMovesReshapesAndTakesAwayAScreen) {
  EXPECT_EQ(platform->virtual_screens(), std::nullopt);
  // Shared with the callback: the platform's watcher may still call it after this body ends.
  struct Changes {
    std::mutex mu;
    int count = 0;
  };
  auto changes = std::make_shared<Changes>();
  platform->watch_displays(std::make_shared<const std::function<void()>>([changes] {
    std::lock_guard lock(changes->mu);
    ++changes->count;
  }));
  marrowvane_core::log::Capture logs;
  ExtendPlan plan{.width = 960, .height = 540, .scale = 2};
  auto made = platform->make_virtual_screen("Tablet · Marrowvane", "peer-1", plan, 0);
  ASSERT_TRUE(made) << made.error().chain();
  auto screen = *made;
  EXPECT_TRUE(logs.contains("made virtual screen"));
  // At 2x the screen takes twice the pixels of its points.
  auto rect = screen->rect();
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (RawRect{1920, 0, 1920, 1080}));
  EXPECT_TRUE(screen->matches_plan(*rect, plan));
  EXPECT_FALSE(screen->matches_plan(RawRect{1920, 0, 960, 540}, plan));
  EXPECT_EQ(platform->monitors().size(), 2u);
  {
    std::lock_guard lock(changes->mu);
    EXPECT_GE(changes->count, 1);
  }

  // Made for 1920 pixels a side: more fails before anything changes.
  auto too_big = screen->resize({.width = 1280, .height = 800, .scale = 2});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "2560x1600 pixels is more than the screen was made for (1920 a side)");
  EXPECT_TRUE(screen->resize({.width = 1280, .height = 720, .scale = 1}));
  EXPECT_EQ(screen->rect(), (RawRect{1920, 0, 1280, 720}));
  screen->move_to(2000, 100);
  EXPECT_EQ(screen->rect(), (RawRect{2000, 100, 1280, 720}));

  // The keeper puts back a monitor someone else removed.
  XRRDeleteMonitor(user.dpy(), user.root(), XInternAtom(user.dpy(), fmt::format("MARROWVANE-{}", screen_serial("peer-1")).c_str(), 0));
  XSync(user.dpy(), 0);
  EXPECT_TRUE(eventually([&] { return screen->rect() == RawRect{2000, 100, 1280, 720}; }));

  screen.reset();
  made = {};
  EXPECT_EQ(platform->monitors().size(), 1u);
}

TEST_F(X11Displays, RefusesPlansWithoutRoom) {
  auto bad = platform->make_virtual_screen("x", "k", {.width = 0, .height = 10, .scale = 1}, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("not a screen: ExtendPlan {"));
  auto wide = platform->make_virtual_screen("x", "k", {.width = 4000, .height = 1080, .scale = 1}, 0);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), x11::kNoRoom);
}

TEST(X11DisplaysFull, NoFreeFramebufferMeansNoScreens) {
  Xvfb server{1024, 768};
  auto made = x11::X11Platform::open(server.display());
  ASSERT_TRUE(made);
  auto monitors = (*made)->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].rect, (RawRect{0, 0, 1024, 768}));
  EXPECT_EQ((*made)->virtual_screens(), std::string(x11::kNoRoom));
}

}  // namespace
}  // namespace marrowvane_platform
