// Two real copies of the program on two private X servers, in two network namespaces, paired:
// Bravo's window makes Bravo a screen for Alpha; Alpha, whose framebuffer has room beside its
// one monitor, makes a RandR monitor for Bravo, answers once it is listed, and sends its
// picture when Bravo asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/two_computers.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::TwoComputers;
using marrowvane_test::Xvfb;

// One real monitor on the left half of a wide framebuffer: the right half is room for screens
// made for others.
void one_monitor_left(const std::string& display) {
  Harness user(display);
  XRRMonitorInfo* m = XRRAllocateMonitor(user.dpy(), 0);
  m->name = XInternAtom(user.dpy(), "real", 0);
  m->primary = 1;
  m->width = 1920;
  m->height = 1080;
  m->mwidth = 508;
  m->mheight = 286;
  XRRSetMonitor(user.dpy(), user.root(), m);
  XFree(m);
  XSync(user.dpy(), 0);
}

TEST(ExtendProcess, BravoBecomesAScreenMadeOnAlpha) {
  std::unique_ptr<Xvfb> screen_a, screen_b;
  try {
    screen_a = std::make_unique<Xvfb>(3840, 1080);
    screen_b = std::make_unique<Xvfb>(1280, 800);
    one_monitor_left(screen_a->display());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no X server for the test (Xvfb): " << e.what();
  }
  TwoComputers desk("ex", "10.79.7");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true, 1920);
  desk.start(desk.a, {"--serve"}, screen_a->display());
  desk.start(desk.b, {"--serve"}, screen_b->display());
  auto alpha = TwoComputers::window_on(desk.a);
  auto bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  const auto& a = desk.a;
  const auto& b = desk.b;
  // Bravo learns that Alpha can make a screen once Alpha's path is known to be direct.
  ASSERT_TRUE(eventually(
      [&] {
        auto view = bravo->view();
        auto link = view->status.connected.find(a.id);
        return link != view->status.connected.end() && link->second.direct == true;
      },
      30s))
      << desk.outputs();

  bravo->send(Request::SetDriver{a.id});
  // Alpha lists the screen it made as its second monitor; Bravo watches it as a new screen.
  EXPECT_TRUE(eventually(
      [&] {
        auto view = alpha->view();
        auto it = view->status.extended.find(b.id);
        return it != view->status.extended.end() && it->second == 1u;
      },
      30s))
      << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        auto view = bravo->view();
        return view->status.driver == a.id && view->status.watching && view->status.watching->peer == a.id &&
               view->status.watching->monitor == 1u && view->status.watching->extended;
      },
      30s))
      << desk.outputs();
  // The picture of the made screen goes to Bravo.
  EXPECT_TRUE(eventually(
      [&] {
        auto view = alpha->view();
        for (const auto& m : view->status.mirroring)
          if (m.peer == b.id && m.screen == 1u) return true;
        return false;
      },
      30s))
      << desk.outputs();
  EXPECT_EQ(bravo->view()->status.watch_error, std::nullopt);

  // The same computer again: Bravo is nobody's screen, and Alpha's made screen is left to go.
  bravo->send(Request::SetDriver{a.id});
  EXPECT_TRUE(eventually([&] { return !bravo->view()->status.driver && !bravo->view()->status.watching; }, 20s))
      << desk.outputs();
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.mirroring.empty(); }, 20s)) << desk.outputs();
}

}  // namespace
