// Two real copies of the program on two private X servers, in two network namespaces, paired:
// Bravo's window makes Bravo a screen for Alpha; Alpha, whose framebuffer has room beside its
// one monitor, makes a RandR monitor for Bravo, answers once it is listed, and sends its
// picture when Bravo asks for it. A window on the made screen shows in the pictures Bravo
// decodes, and the display Bravo shows it on stands in for that screen.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/two_computers.h"
#include "app/watched_picture.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane::ipc::Request;
using marrowvane_core::device::Shown;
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

// The place of the monitor made beside the real one: (x, y, width, height), none before it is
// listed. The server's own monitor over the whole framebuffer is not it.
std::optional<std::array<int, 4>> made_monitor(Harness& user) {
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(user.dpy(), user.root(), 0, &n);
  std::optional<std::array<int, 4>> made;
  const Atom real = XInternAtom(user.dpy(), "real", 0);
  for (int i = 0; i < n; ++i)
    if (list[i].name != real && list[i].x >= 1920) made = std::array{list[i].x, list[i].y, list[i].width, list[i].height};
  XRRFreeMonitors(list);
  return made;
}

// What the display of a computer's own view shows, none when it stands in for nothing.
std::optional<Shown> shown_by(marrowvane::CoreHandle& window) {
  auto view = window.view();
  for (const auto& d : view->engine.local.monitors)
    if (d.shows) return d.shows;
  return std::nullopt;
}

// Alpha on a wide framebuffer with room beside its one monitor, Bravo on a screen of its own,
// both started and paired, a window on each (Bravo's decodes what it watches).
class ExtendProcess : public ::testing::Test {
 protected:
  // Why the two computers cannot run here; empty once both run with their windows.
  std::string start(const std::string& prefix, const std::string& net) {
    try {
      screen_a = std::make_unique<Xvfb>(3840, 1080);
      screen_b = std::make_unique<Xvfb>(1280, 800);
      one_monitor_left(screen_a->display());
    } catch (const std::exception& e) {
      return std::string("no X server for the test (Xvfb): ") + e.what();
    }
    desk = std::make_unique<TwoComputers>(prefix, net);
    if (auto why = desk->why_not(); !why.empty()) return why;
    desk->write_settings(true, 1920);
    desk->start(desk->a, {"--serve"}, screen_a->display());
    desk->start(desk->b, {"--serve"}, screen_b->display());
    alpha = TwoComputers::window_on(desk->a);
    bravo = TwoComputers::decoding_window_on(desk->b);
    return {};
  }
  // Bravo learns that Alpha can make a screen once Alpha's path is known to be direct.
  bool bravo_sees_alpha_direct() {
    return eventually(
        [&] {
          auto view = bravo->view();
          auto link = view->status.connected.find(desk->a.id);
          return link != view->status.connected.end() && link->second.direct == true;
        },
        30s);
  }

  std::unique_ptr<Xvfb> screen_a, screen_b;
  std::unique_ptr<TwoComputers> desk;
  std::shared_ptr<marrowvane::CoreHandle> alpha, bravo;
};

TEST_F(ExtendProcess, BravoBecomesAScreenMadeOnAlpha) {
  if (auto why = start("ex", "10.79.7"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(alpha && bravo) << desk->outputs();
  auto& desk = *this->desk;
  const auto& a = desk.a;
  const auto& b = desk.b;
  ASSERT_TRUE(bravo_sees_alpha_direct()) << desk.outputs();

  // Bravo's window shows the screen bare over all of Bravo's display.
  bravo->send(Request::SetViewMonitor{marrowvane::ipc::ViewMonitor{0, 0, 1280, 800}});
  bravo->send(Request::SetViewBare{true});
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

  // Alpha's user puts a window on the made screen: white, with a black square at a quarter of it;
  // the real monitor's square sits low right, where the made screen stays white.
  Harness user_a(screen_a->display());
  std::optional<std::array<int, 4>> made;
  ASSERT_TRUE(eventually([&] { return (made = made_monitor(user_a)).has_value(); }, 10s));
  const auto [mx, my, mw, mh] = *made;
  EXPECT_EQ(mx, 1920);
  EXPECT_EQ(mw, 1280);
  EXPECT_EQ(mh, 800);
  user_a.open_window();
  GC gc = XCreateGC(user_a.dpy(), user_a.window(), 0, nullptr);
  XSetForeground(user_a.dpy(), gc, BlackPixel(user_a.dpy(), 0));
  XFillRectangle(user_a.dpy(), user_a.window(), gc, mx + mw / 4, my + mh / 4, mw / 4, mh / 4);
  XFillRectangle(user_a.dpy(), user_a.window(), gc, 1920 * 3 / 4, 1080 * 3 / 4, 1920 / 8, 1080 / 8);
  XSync(user_a.dpy(), False);
  XFreeGC(user_a.dpy(), gc);
  bool shown = false;
  auto seen = marrowvane_test::look_for_square(*bravo, {0.375, 0.375}, {0.8, 0.8}, 30s,
                                               "marrowvane-extended-picture.png", shown);
  ASSERT_TRUE(shown) << (seen.picture ? "a picture came, without the square" : "no picture came") << desk.outputs();
  EXPECT_EQ(seen.picture->width, 1280u);
  EXPECT_EQ(seen.picture->height, 800u);
  EXPECT_TRUE(marrowvane_test::light(marrowvane_test::colour_at(seen.rgba, 1280, 800, 0.1, 0.1)));

  // While it shows Alpha's made screen, Bravo's display stands in for it, here and at Alpha.
  EXPECT_TRUE(eventually([&] { return shown_by(*bravo) == Shown{a.id, 1}; }, 20s)) << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        auto view = alpha->view();
        auto it = view->engine.peers.find(b.id);
        if (it == view->engine.peers.end()) return false;
        for (const auto& d : it->second.monitors)
          if (d.shows == Shown{a.id, 1}) return true;
        return false;
      },
      20s))
      << desk.outputs();

  // The same computer again: Bravo is nobody's screen, and Alpha's made screen is left to go.
  bravo->send(Request::SetDriver{a.id});
  EXPECT_TRUE(eventually([&] { return !bravo->view()->status.driver && !bravo->view()->status.watching; }, 20s))
      << desk.outputs();
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.mirroring.empty(); }, 20s)) << desk.outputs();
  EXPECT_TRUE(eventually([&] { return !shown_by(*bravo); }, 20s)) << desk.outputs();
}

// Alpha invites Bravo, whose window is attached to its core and so offers Bravo as a screen:
// Bravo takes the invitation, asks Alpha for a new screen and watches it. Stopping the watch on
// Bravo leaves Bravo nobody's screen.
TEST_F(ExtendProcess, AlphaInvitesBravoToBeAScreenMadeOnAlpha) {
  if (auto why = start("ei", "10.79.8"); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(alpha && bravo) << desk->outputs();
  auto& desk = *this->desk;
  const auto& a = desk.a;
  const auto& b = desk.b;
  // Bravo has a window to show a screen in: Alpha hears that Bravo takes one.
  ASSERT_TRUE(eventually(
      [&] {
        auto view = alpha->view();
        auto it = view->engine.peers.find(b.id);
        return it != view->engine.peers.end() && it->second.takes_screen;
      },
      30s))
      << desk.outputs();
  ASSERT_TRUE(bravo_sees_alpha_direct()) << desk.outputs();

  alpha->send(Request::InviteExtend{b.id});
  EXPECT_TRUE(eventually([&] { return !alpha->view()->status.action_error.has_value(); }, 5s))
      << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        auto view = bravo->view();
        return view->status.driver == a.id && view->status.watching && view->status.watching->peer == a.id &&
               view->status.watching->extended && view->status.watching->decode;
      },
      30s))
      << bravo->view()->status.watch_error.value_or("") << desk.outputs();
  EXPECT_TRUE(eventually(
      [&] {
        auto view = alpha->view();
        auto it = view->status.extended.find(b.id);
        if (it == view->status.extended.end() || !it->second) return false;
        for (const auto& m : view->status.mirroring)
          if (m.peer == b.id && m.screen == *it->second) return true;
        return false;
      },
      30s))
      << desk.outputs();

  // Bravo's user stops watching: Bravo is nobody's screen, and Alpha stops sending.
  bravo->send(Request::StopWatching{});
  EXPECT_TRUE(eventually([&] { return !bravo->view()->status.driver && !bravo->view()->status.watching; }, 20s))
      << desk.outputs();
  EXPECT_TRUE(eventually([&] { return alpha->view()->status.mirroring.empty(); }, 20s)) << desk.outputs();
  // The display Bravo held on while it showed the screen may sleep again.
  EXPECT_TRUE(eventually(
      [&] { return marrowvane_test::slurp(desk.out_of(b)).find("no longer keeping the display on") != std::string::npos; },
      10s))
      << desk.outputs();
}

}  // namespace
