// The overlays as a person sees them on a real X server; screenshots land beside the test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>
#include <thread>

#include "platform/main_queue.h"
#include "platform/overlay.h"
#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using marrowvane_core::keys::MouseButton;
using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::Xvfb;

std::string shot(const std::string& name) {
  const char* dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

class X11Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    overlay::reset_for_tests();
    MainQueue::instance().claim_main_thread();
    auto made = x11::X11Platform::open(server.display());
    ASSERT_TRUE(made) << made.error().chain();
    platform = *made;
    user.open_window();
  }
  void TearDown() override {
    overlay::reset_for_tests();
    MainQueue::instance().drain();
  }
  bool pixel_becomes(int x, int y, unsigned long want) {
    return eventually([&] {
      MainQueue::instance().drain();
      return user.pixel(x, y) == want;
    });
  }

  Xvfb server{1280, 720};
  Harness user{server.display()};
  std::shared_ptr<x11::X11Platform> platform;
};

TEST_F(X11Overlay, CurtainBlacksOutWithItsTextsAndLetsClicksThrough) {
  ASSERT_EQ(user.pixel(10, 10), 0xFFFFFFu);
  EXPECT_FALSE(overlay::can_be_left_out());
  overlay::set_curtain("Ada's laptop");
  // The curtain comes down unless its lease is renewed within 10 s: the program renews it each
  // second while the peer holds it, and so does this test, however slowly it runs.
  std::jthread renewing([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      overlay::renew_curtain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(pixel_becomes(10, 10, 0x000000));
  EXPECT_TRUE(overlay::curtain_shown());
  user.screenshot(shot("overlay-curtain.png"));

  // The two labels: grey text across the middle of the screen.
  size_t lit = 0;
  XImage* middle = XGetImage(user.dpy(), user.root(), 300, 300, 680, 120, AllPlanes, ZPixmap);
  ASSERT_TRUE(middle);
  for (int y = 0; y < 120; y += 2)
    for (int x = 0; x < 680; x += 2) lit += (XGetPixel(middle, x, y) & 0xFFFFFF) != 0;
  XDestroyImage(middle);
  EXPECT_GT(lit, 50u);

  auto ids = overlay::window_ids();
  ASSERT_EQ(ids.size(), 1u);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(user.dpy(), ids[0], &a));
  EXPECT_TRUE(a.override_redirect);
  EXPECT_EQ(a.width, 1280);

  // Clicks fall through the curtain to the window below.
  user.clear_events();
  platform->inject(Injected::MoveTo{640, 100});
  platform->inject(Injected::Button{MouseButton::Left, true});
  platform->inject(Injected::Button{MouseButton::Left, false});
  EXPECT_TRUE(eventually([&] { return user.count(ButtonPress) == 1; }));

  // A flash over the curtain blinks white.
  overlay::set_flash(true);
  EXPECT_TRUE(pixel_becomes(10, 10, 0xFFFFFF));
  user.screenshot(shot("overlay-flash.png"));
  EXPECT_TRUE(pixel_becomes(10, 10, 0x000000));
  overlay::set_flash(false);

  overlay::set_curtain(std::nullopt);
  ASSERT_TRUE(pixel_becomes(10, 10, 0xFFFFFF));
  EXPECT_TRUE(overlay::window_ids().empty());
  EXPECT_FALSE(overlay::curtain_shown());
}

TEST_F(X11Overlay, LaserDotIsRoundAndRed) {
  overlay::set_laser(Point{100, 100});
  ASSERT_TRUE(eventually([&] {
    MainQueue::instance().drain();
    unsigned long p = user.pixel(100, 100);
    return ((p >> 16) & 0xFF) > 0xC0 && ((p >> 8) & 0xFF) < 0x60;
  }));
  // The corner of its square is not painted.
  EXPECT_EQ(user.pixel(88, 88), 0xFFFFFFu);
  user.screenshot(shot("overlay-laser.png"));
  overlay::set_laser(std::nullopt);
  EXPECT_TRUE(pixel_becomes(100, 100, 0xFFFFFF));
  EXPECT_EQ(overlay::window_ids().size(), 1u);
}

TEST_F(X11Overlay, DimWithoutACompositorShowsNothing) {
  overlay::set_dim(0.5);
  MainQueue::instance().drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(user.pixel(10, 10), 0xFFFFFFu);
}

}  // namespace
}  // namespace marrowvane_platform

// Fontconfig keeps its parsed configuration for the life of the process.
// libx265 keeps a few blocks of every encoder it opened (the codec tests) until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libx265.so\n"; }
