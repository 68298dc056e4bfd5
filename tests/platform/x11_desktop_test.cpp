// The desktop services behind the X11 platform's operations: notifications, power events,
// the front application, window lists and raising.
#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/x11/x11_platform.h"
#include "tests/platform/linux/fixtures.h"
#include "tests/platform/xvfb.h"

namespace marrowvane_platform {
namespace {

using linux_test::EnvVar;
using linux_test::FakeService;
using linux_test::kNotificationsXml;
using linux_test::PrivateBus;
using marrowvane_test::eventually;
using marrowvane_test::Harness;

constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <signal name="PrepareForSleep"><arg type="b"/></signal>
  <signal name="PrepareForShutdown"><arg type="b"/></signal>
</interface></node>)";

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = x11::X11Platform::open(server.display());
    ASSERT_TRUE(made) << made.error().chain();
    platform = *made;
  }
  Atom atom(const char* name) { return XInternAtom(user.dpy(), name, 0); }
  void set_longs(::Window w, const char* name, Atom type, const std::vector<long>& v) {
    XChangeProperty(user.dpy(), w, atom(name), type, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                    static_cast<int>(v.size()));
  }
  ::Window app_window(const char* cls, long pid) {
    ::Window w = XCreateSimpleWindow(user.dpy(), user.root(), 0, 0, 100, 100, 0, 0, 0);
    std::string instance = "inst";
    XClassHint hint{instance.data(), const_cast<char*>(cls)};
    XSetClassHint(user.dpy(), w, &hint);
    set_longs(w, "_NET_WM_PID", XA_CARDINAL, {pid});
    XSync(user.dpy(), 0);
    return w;
  }

  PrivateBus system_bus, session_bus;
  EnvVar system_env{"DBUS_SYSTEM_BUS_ADDRESS", system_bus.address()};
  EnvVar session_env{"DBUS_SESSION_BUS_ADDRESS", session_bus.address()};
  marrowvane_test::Xvfb server{1280, 720};
  Harness user{server.display()};
  std::shared_ptr<x11::X11Platform> platform;
};

TEST_F(X11Desktop, ToastsReachTheNotificationServerAndAreWithdrawn) {
  FakeService notifications(session_bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            kNotificationsXml, [](const std::string& method, GVariant*) -> std::optional<FakeService::Reply> {
                              if (method == "GetCapabilities") {
                                const char* caps[] = {"body", nullptr};
                                return FakeService::Reply{g_variant_new("(^as)", caps)};
                              }
                              if (method == "Notify") return FakeService::Reply{g_variant_new("(u)", 7u)};
                              return FakeService::Reply{g_variant_new("()")};
                            });
  platform->toast({.key = "went", .title = "Marrowvane", .body = "Ada's laptop went away"});
  platform->withdraw_toasts({"went"});
  ASSERT_TRUE(notifications.wait_for_calls(3));
  auto calls = notifications.calls();
  bool notified = false, closed = false;
  for (const auto& c : calls) {
    notified |= c.rfind("Notify", 0) == 0 && c.find("Ada's laptop went away") != std::string::npos;
    closed |= c == "CloseNotification (7,)";
  }
  EXPECT_TRUE(notified);
  EXPECT_TRUE(closed);
}

TEST_F(X11Desktop, SleepWakeAndPowerOffReachTheWatcher) {
  FakeService logind(system_bus.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const std::string&, GVariant*) { return std::optional<FakeService::Reply>(); });
  std::mutex m;
  std::vector<PowerEvent> seen;
  platform->watch_power(std::make_shared<const std::function<void(PowerEvent)>>([&](PowerEvent e) {
    std::lock_guard lock(m);
    seen.push_back(e);
  }));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForShutdown", g_variant_new("(b)", TRUE));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() >= 3;
  }));
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector{PowerEvent::Sleep, PowerEvent::Wake, PowerEvent::PowerOff}));
}

TEST_F(X11Desktop, FrontApplicationWindowsAndRaisingGoThroughTheWindowManager) {
  EXPECT_FALSE(platform->lists_windows());
  // The harness plays the window manager.
  ::Window check = XCreateSimpleWindow(user.dpy(), user.root(), 0, 0, 1, 1, 0, 0, 0);
  set_longs(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {long(check)});
  set_longs(user.root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {long(check)});
  ::Window editor = app_window("Editor", 4242);
  ::Window term = app_window("XTerm", 4343);
  set_longs(user.root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW, {long(editor), long(term)});
  set_longs(user.root(), "_NET_CLIENT_LIST", XA_WINDOW, {long(editor), long(term)});
  set_longs(user.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {long(term)});
  XSelectInput(user.dpy(), user.root(), SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(user.dpy(), 0);

  EXPECT_TRUE(platform->lists_windows());
  EXPECT_EQ(platform->front_app(), "XTerm");
  auto list = platform->windows();
  ASSERT_EQ(list.windows.size(), 2u);
  EXPECT_EQ(list.windows[0].app, "XTerm");

  std::mutex m;
  std::vector<std::optional<std::string>> fronts;
  platform->watch_front_app(std::make_shared<const std::function<void(std::optional<std::string>)>>(
      [&](std::optional<std::string> app) {
        std::lock_guard lock(m);
        fronts.push_back(std::move(app));
      }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  set_longs(user.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {long(editor)});
  XSync(user.dpy(), 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return !fronts.empty() && fronts.back() == "Editor";
  }));

  user.clear_events();
  platform->inject(Injected::RaiseWindow{(uint64_t{4242} << 32) | editor});
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : user.events(std::chrono::milliseconds(20)))
      if (e.type == ClientMessage && e.xclient.message_type == atom("_NET_ACTIVE_WINDOW") && e.xclient.window == editor)
        return true;
    return false;
  }));
}

}  // namespace
}  // namespace marrowvane_platform
