// Two real copies of the program on two private X servers, in two network namespaces, paired:
// Bravo's window shows Alpha's screen in place of one of its own over a real video stream, and
// Alpha's user ends the sharing from Alpha.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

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

TEST(MirrorProcess, BravoShowsAlphasScreenUntilAlphaStopsSharingIt) {
  std::unique_ptr<Xvfb> screen_a, screen_b;
  try {
    screen_a = std::make_unique<Xvfb>(640, 480);
    screen_b = std::make_unique<Xvfb>(1024, 768);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
  }
  TwoComputers desk("mi", "10.79.34");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 640);
  desk.start(desk.a, {"--serve"}, screen_a->display());
  desk.start(desk.b, {"--serve"}, screen_b->display());
  auto alpha = TwoComputers::window_on(desk.a);
  auto bravo = TwoComputers::decoding_window_on(desk.b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  const auto& a = desk.a;
  const auto& b = desk.b;

  // Alpha's screen: a white window over all of it with one black square.
  Harness user_a(screen_a->display());
  user_a.open_window();
  GC gc = XCreateGC(user_a.dpy(), user_a.window(), 0, nullptr);
  XSetForeground(user_a.dpy(), gc, BlackPixel(user_a.dpy(), 0));
  XFillRectangle(user_a.dpy(), user_a.window(), gc, 400, 300, 160, 120);
  XSync(user_a.dpy(), False);
  XFreeGC(user_a.dpy(), gc);

  // Asked until Alpha's screen facts have arrived: Alpha's screen in place of Bravo's first.
  ASSERT_TRUE(eventually(
      [&] {
        auto v = bravo->view();
        if (v->status.watching && v->status.watching->decode) return true;
        if (!v->status.watching && v->status.connected.count(a.id) == 1)
          bravo->send(Request::ShowAs{a.id, marrowvane::ipc::Show::in_place_of(0)});
        return false;
      },
      30s))
      << bravo->view()->status.watch_error.value_or("") << desk.outputs();
  {
    auto v = bravo->view();
    EXPECT_EQ(v->status.watching->peer, a.id);
    EXPECT_EQ(v->status.watching->monitor, 0u);
    EXPECT_FALSE(v->status.watching->extended);
    EXPECT_EQ(v->status.driver, std::nullopt) << "mirroring makes Bravo nobody's new screen";
  }
  bool shown = false;
  auto seen = marrowvane_test::look_for_square(*bravo, {0.75, 0.75}, {0.25, 0.25}, 30s,
                                               "marrowvane-mirrored-picture.png", shown);
  ASSERT_TRUE(shown) << (seen.picture ? "a picture came, without the square" : "no picture came") << desk.outputs();
  EXPECT_EQ(seen.picture->width, 640u);
  EXPECT_EQ(seen.picture->height, 480u);
  ASSERT_TRUE(eventually([&] { return alpha->view()->status.mirroring.size() == 1; }, 10s)) << desk.outputs();
  EXPECT_EQ(alpha->view()->status.mirroring[0].peer, b.id);

  // Alpha's user stops sharing: Bravo's watch ends with the reason, and Alpha sends nothing.
  alpha->send(Request::StopSharing{b.id, 0});
  EXPECT_TRUE(eventually([&] { return !bravo->view()->status.watching; }, 20s)) << desk.outputs();
  EXPECT_EQ(bravo->view()->status.watch_error, "Stopped at the computer.");
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.mirroring.empty(); }, 10s)) << desk.outputs();
  EXPECT_TRUE(eventually([&] { return !bravo->frame_slot()->latest().picture; }, 10s));
}

}  // namespace
