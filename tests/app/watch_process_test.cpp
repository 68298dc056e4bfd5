// Two real copies of the program on two private X servers, in two network namespaces, paired:
// Alpha's window watches Bravo's screen over a real video stream. A square drawn on Bravo shows in
// the pictures Alpha's window decodes, the pointer and a click on the picture reach Bravo's
// window, the last of quick changes of Bravo's screen shows at once, and stopping the watch ends
// Bravo's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>
#include <stdexcept>

#include "app/link/client.h"
#include "app/two_computers.h"
#include "app/watched_picture.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::TwoComputers;
using marrowvane_test::Xvfb;

// Asks the window to watch that computer's first screen until its stream has started.
bool watch_started(marrowvane::CoreHandle& window, const std::string& peer) {
  return eventually(
      [&] {
        auto v = window.view();
        if (v->status.watching && v->status.watching->decode) return true;
        if (!v->status.watching) window.send(Request::Watch{peer, 0});
        return false;
      },
      30s);
}

TEST(TwoComputersOnXvfb, AlphaWatchesBravosScreenAndDrivesIt) {
  std::unique_ptr<Xvfb> screen_a, screen_b;
  try {
    screen_a = std::make_unique<Xvfb>(1024, 768);
    screen_b = std::make_unique<Xvfb>(640, 480);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
  }
  TwoComputers desk("wa", "10.79.33");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1024);
  desk.start(desk.a, {"--serve"}, screen_a->display());
  desk.start(desk.b, {"--serve"}, screen_b->display());
  auto alpha = TwoComputers::decoding_window_on(desk.a);
  ASSERT_TRUE(alpha) << desk.outputs();
  auto bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(bravo) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s))
      << desk.outputs();

  // Bravo's screen: a white window over all of it with one black square.
  Harness user_b(screen_b->display());
  user_b.open_window();
  GC gc = XCreateGC(user_b.dpy(), user_b.window(), 0, nullptr);
  XSetForeground(user_b.dpy(), gc, BlackPixel(user_b.dpy(), 0));
  XFillRectangle(user_b.dpy(), user_b.window(), gc, 160, 120, 160, 120);
  XSync(user_b.dpy(), False);

  // Asked until Bravo's screen facts have arrived and the stream has started.
  ASSERT_TRUE(watch_started(*alpha, desk.b.id)) << alpha->view()->status.watch_error.value_or("") << desk.outputs();

  // The square shows in the pictures Alpha's window decodes: dark at its middle, light outside.
  bool shown = false;
  auto look = [&] {
    return marrowvane_test::look_for_square(*alpha, {0.375, 0.375}, {0.1, 0.1}, 30s, "marrowvane-watched-picture.png",
                                            shown);
  };
  auto seen = look();
  // On a machine short of CPU the connection may drop as the stream starts, which ends the
  // watch: it is asked for again, as a person would.
  for (int again = 0; again < 2 && !shown && !alpha->view()->status.watching; ++again) {
    ASSERT_TRUE(watch_started(*alpha, desk.b.id)) << desk.outputs();
    seen = look();
  }
  auto& [picture, rgba] = seen;
  ASSERT_TRUE(shown) << (picture ? "a picture came, without the square" : "no picture came") << desk.outputs();
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(picture->height, 480u);
  EXPECT_TRUE(eventually([&] { return bravo->view()->status.mirroring.size() == 1; }, 10s));

  // The pointer and a click on the middle of the picture reach Bravo's window there.
  user_b.clear_events();
  alpha->send(Request::WatchPointer{0.5, 0.5, false});
  EXPECT_TRUE(eventually([&] { return user_b.pointer() == std::pair{320, 240}; }, 10s)) << desk.outputs();
  alpha->send(Request::WatchButton{marrowvane_core::keys::MouseButton::Left, true});
  alpha->send(Request::WatchButton{marrowvane_core::keys::MouseButton::Left, false});
  EXPECT_TRUE(eventually([&] { return user_b.count(ButtonPress) >= 1 && user_b.count(ButtonRelease) >= 1; }, 10s))
      << desk.outputs();

  // Bravo's screen changes colour six times in quick succession and then stays still: the last
  // colour reaches the pictures Alpha's window decodes at once, not with the next periodic key
  // frame, which on a still screen comes up to 10 s later.
  auto paint = [&](unsigned long rgb) {
    XSetForeground(user_b.dpy(), gc, rgb);
    XFillRectangle(user_b.dpy(), user_b.window(), gc, 0, 0, 640, 480);
    XSync(user_b.dpy(), False);
  };
  // The colour at the middle of the newest picture is near `want` (r, g, b).
  auto shows = [&](std::array<int, 3> want) {
    auto newest = alpha->frame_slot()->latest().picture;
    if (!newest) return false;
    auto got = marrowvane_test::colour_of(*newest, 0.5, 0.5);
    if (!got) return false;
    for (int i = 0; i < 3; ++i)
      if (std::abs((*got)[i] - want[i]) > 24) return false;
    return true;
  };
  paint(0xffffff);
  ASSERT_TRUE(eventually([&] { return shows({255, 255, 255}); }, 30s)) << desk.outputs();

  const std::array<unsigned long, 6> colours{0xc02020, 0x20c020, 0x2020c0, 0xc0c020, 0xc020c0, 0x20a0a0};
  std::vector<std::chrono::milliseconds> took;
  for (int round = 0; round < 3; ++round) {
    // The changes start from a screen that has been still for a while.
    std::this_thread::sleep_for(1500ms);
    for (size_t i = 0; i < colours.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(15ms);
      paint(colours[i]);
    }
    const auto painted = std::chrono::steady_clock::now();
    // Inside the 10 s between periodic key frames, which would bring the colour too.
    const bool arrived = eventually([&] { return shows({0x20, 0xa0, 0xa0}); }, 8s);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - painted));
    std::cout << "the last colour showed after " << took.back().count() << " ms\n";
    ASSERT_TRUE(arrived) << "round " << round << desk.outputs();
    paint(0xffffff);
    ASSERT_TRUE(eventually([&] { return shows({255, 255, 255}); }, 3s)) << "round " << round << desk.outputs();
  }
  // A frame held back somewhere on the way would show only with the sharper picture a still
  // screen is sent a second after its last change, in every round; a loaded machine slows some
  // rounds, not all of them.
  EXPECT_LT(*std::min_element(took.begin(), took.end()), 1000ms) << desk.outputs();

  // Alpha stops watching: its picture goes, and Bravo stops sending.
  alpha->send(Request::StopWatching{});
  EXPECT_TRUE(eventually([&] { return !alpha->view()->status.watching; }, 10s));
  EXPECT_TRUE(eventually([&] { return bravo->view()->status.mirroring.empty(); }, 10s)) << desk.outputs();
  EXPECT_FALSE(alpha->frame_slot()->latest().picture);
  XFreeGC(user_b.dpy(), gc);
}

// Bravo sends HEVC (its encoder list set to libx265 alone): the picture shows on Alpha as the
// H.264 one does, and follows the square when it moves, so frames after the key frame decode too.
TEST(TwoComputersOnXvfb, AlphaWatchesBravosScreenSentAsHevc) {
  std::unique_ptr<Xvfb> screen_a, screen_b;
  try {
    screen_a = std::make_unique<Xvfb>(1024, 768);
    screen_b = std::make_unique<Xvfb>(640, 360);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
  }
  TwoComputers desk("wh", "10.79.61");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1024);
  desk.start(desk.a, {"--serve"}, screen_a->display());
  desk.start(desk.b, {"--serve"}, screen_b->display(), {{"MARROWVANE_SCREEN_CODECS", "hevc"}});
  auto alpha = TwoComputers::decoding_window_on(desk.a);
  ASSERT_TRUE(alpha) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s))
      << desk.outputs();

  Harness user_b(screen_b->display());
  user_b.open_window();
  GC gc = XCreateGC(user_b.dpy(), user_b.window(), 0, nullptr);
  auto square_at = [&](int x, int y) {
    XClearWindow(user_b.dpy(), user_b.window());
    XSetForeground(user_b.dpy(), gc, BlackPixel(user_b.dpy(), 0));
    XFillRectangle(user_b.dpy(), user_b.window(), gc, x, y, 120, 90);
    XSync(user_b.dpy(), False);
  };
  square_at(80, 60);

  ASSERT_TRUE(watch_started(*alpha, desk.b.id)) << alpha->view()->status.watch_error.value_or("") << desk.outputs();
  EXPECT_EQ(alpha->view()->status.watching->decode->codec, "hevc");

  bool shown = false;
  auto first = marrowvane_test::look_for_square(*alpha, {0.22, 0.29}, {0.75, 0.75}, 30s,
                                                "marrowvane-watched-hevc-picture.png", shown);
  ASSERT_TRUE(shown) << (first.picture ? "a picture came, without the square" : "no picture came") << desk.outputs();
  EXPECT_EQ(first.picture->width, 640u);
  EXPECT_EQ(first.picture->height, 360u);

  // The square moves to the lower right: the old place turns light, the new one dark.
  square_at(440, 240);
  auto moved = marrowvane_test::look_for_square(*alpha, {0.78, 0.79}, {0.22, 0.29}, 30s,
                                                "marrowvane-watched-hevc-moved.png", shown);
  EXPECT_TRUE(shown) << (moved.picture ? "the picture did not follow the square" : "no picture came")
                     << desk.outputs();

  alpha->send(Request::StopWatching{});
  EXPECT_TRUE(eventually([&] { return !alpha->view()->status.watching; }, 10s));
  XFreeGC(user_b.dpy(), gc);
}

// Bravo's screen sharing is off in its settings: Alpha's watch is refused with the text that says
// so, judged from what Bravo tells of itself, and no stream starts on either side.
TEST(TwoComputersInMemory, AWatchOfAComputerThatDoesNotShareItsScreenIsRefusedWithItsText) {
  TwoComputers desk("wr", "10.79.62");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1024);
  auto bravo_config = TwoComputers::saved(desk.b);
  bravo_config.share_screen = false;
  marrowvane_core::config::write_config(bravo_config, desk.b.config, 0);
  desk.start(desk.a, {"--serve"});
  desk.start(desk.b, {"--serve"});
  auto alpha = TwoComputers::window_on(desk.a);
  ASSERT_TRUE(alpha) << desk.outputs();
  auto bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(bravo) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s))
      << desk.outputs();

  const std::string refused = "That computer does not share its screen. Turn on screen sharing in its settings.";
  EXPECT_TRUE(eventually(
      [&] {
        auto v = alpha->view();
        if (v->status.watch_error == refused) return true;
        alpha->send(Request::Watch{desk.b.id, 0});
        return false;
      },
      30s))
      << alpha->view()->status.watch_error.value_or("(no error)") << desk.outputs();
  EXPECT_FALSE(alpha->view()->status.watching);
  EXPECT_TRUE(bravo->view()->status.mirroring.empty());
}

}  // namespace
