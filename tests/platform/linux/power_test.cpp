/*
 * Tests lx::Power and lx::read_battery. On private system and session buses, fake logind and
 * screen saver services check several behaviours: keep_awake holds one logind sleep:idle inhibitor
 * until it is released; refused or unreachable holds are retried on each call and warned of once
 * per cause; and a silent logind leaves nothing held. They also check that keep_display_on
 * inhibits the screen saver once and ends it by cookie, and that PrepareForSleep and
 * PrepareForShutdown signals reach watch_power as events. A table of sysfs power_supply layouts
 * fixes how the battery is read, and a run under Xvfb covers the DPMS fallback of lock_screen
 * together with wake_display.
 */
#include "platform/linux/power.h"

#include <fstream>

#include "core/log.h"
#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

// Manager introspection with Inhibit returning a handle (h) and the two signals Power listens for.
constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
  <signal name="PrepareForShutdown"><arg type="b"/></signal>
</interface></node>)";

// The screen saver's Inhibit returns a uint cookie, which UnInhibit takes back.
constexpr const char* kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
  <method name="UnInhibit"><arg type="u" direction="in"/></method>
</interface></node>)";

// Parent folders are created first so nested paths such as BAT0/capacity can be written.
void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Reads until the other end of a pipe is closed everywhere, or gives up.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  // With O_NONBLOCK, read returns 0 only at end of file, once every write end is closed; while any
  // write end is open it fails at once, and the loop sleeps 10 ms and tries again until the limit
  // passes.
  auto until = std::chrono::steady_clock::now() + limit;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    if (::read(fd, &c, 1) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PowerOnBuses : public ::testing::Test {
 protected:
  // Both buses are private and exported through the environment; DISPLAY is removed so no X path
  // takes part.
  PrivateBus system_, session_;
  EnvVar system_env_{"DBUS_SYSTEM_BUS_ADDRESS", system_.address()};
  EnvVar session_env_{"DBUS_SESSION_BUS_ADDRESS", session_.address()};
  EnvVar display_{"DISPLAY", std::nullopt};
  // Empty folder handed to Power as its sysfs root.
  TempDir sysfs_;
};

TEST_F(PowerOnBuses, KeepAwakeHoldsOneInhibitorAndReleasesIt) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The first Inhibit is refused to show that a failed hold is not remembered as held.
  bool refuse_first = true;
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [&](const std::string&, GVariant*) -> std::optional<FakeService::Reply> {
                       if (refuse_first) {
                         refuse_first = false;
                         return FakeService::Reply{nullptr, -1, "org.freedesktop.DBus.Error.AccessDenied"};
                       }
                       // Handle index 0 refers to the write end of the pipe sent along with the
                       // reply, so the test can watch the read end for when the inhibitor is let
                       // go.
                       return FakeService::Reply{g_variant_new("(h)", 0), pipe_fds[1]};
                     });
  ASSERT_TRUE(logind.ok());
  lx::Power power({sysfs_.path(), 2000});

  power.keep_awake(true);  // refused: nothing held, the next call tries again
  EXPECT_FALSE(power.holds_awake());
  power.keep_awake(true);
  // A second true while already held sends nothing: two calls in all, the refused one and the hold
  // that worked.
  power.keep_awake(true);
  EXPECT_TRUE(power.holds_awake());
  auto calls = logind.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "Inhibit ('sleep:idle', 'Marrowvane', 'Another computer is using this one through Marrowvane', "
                      "'block')");

  // While the inhibitor is held, no end of file reaches the read end.
  EXPECT_FALSE(closed_within(pipe_fds[0], std::chrono::milliseconds(50)));
  power.keep_awake(false);
  EXPECT_FALSE(power.holds_awake());
  // After release the read end sees end of file, so every copy of the write end has been closed.
  EXPECT_TRUE(closed_within(pipe_fds[0], std::chrono::seconds(2)));  // logind sees the inhibitor end
  // Releasing when nothing is held makes no further call.
  power.keep_awake(false);
  EXPECT_EQ(logind.calls().size(), 2u);
  ::close(pipe_fds[0]);
}

// Asked at every crossing, a hold that keeps failing is warned of once for each cause, and again
// after a hold that worked.
TEST_F(PowerOnBuses, EachCauseOfAFailedHoldIsWarnedOfOnce) {
  namespace log = marrowvane_core::log;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  bool refuse = true;
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [&](const std::string&, GVariant*) -> std::optional<FakeService::Reply> {
                       if (refuse) return FakeService::Reply{nullptr, -1, "org.freedesktop.DBus.Error.AccessDenied"};
                       return FakeService::Reply{g_variant_new("(h)", 0), pipe_fds[1]};
                     });
  ASSERT_TRUE(logind.ok());
  lx::Power power({sysfs_.path(), 2000});
  log::Capture logs;
  // Keeps only warnings about keeping the computer awake, so other log output can't change the
  // counts.
  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn && r.message.starts_with("could not keep this computer awake")) out.push_back(r.message);
    return out;
  };
  // Three refused holds in a row give a single warning.
  for (int crossing = 0; crossing < 3; ++crossing) power.keep_awake(true);
  ASSERT_EQ(warnings().size(), 1u);
  // The warning carries the refusal text returned by the fake service.
  EXPECT_NE(warnings()[0].find("refused by the fake"), std::string::npos) << warnings()[0];
  {
    // Another cause: no system bus at all.
    EnvVar gone("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/marrowvane-test-bus");
    // Two attempts with no reachable bus add one warning for this second cause; these attempts
    // never reach the fake.
    power.keep_awake(true);
    power.keep_awake(true);
  }
  EXPECT_EQ(warnings().size(), 2u);
  // Back on the refusing bus: that cause was warned of before, so the count stays at 2.
  power.keep_awake(true);
  EXPECT_EQ(warnings().size(), 2u) << "the first cause again";
  refuse = false;
  // A hold that works resets what was warned of, so the refusal after its release warns again.
  power.keep_awake(true);
  ASSERT_TRUE(power.holds_awake());
  power.keep_awake(false);
  refuse = true;
  power.keep_awake(true);
  EXPECT_EQ(warnings().size(), 3u) << "a failure after a hold that worked";
  // Fake calls counted: 3 from the loop, then one each from the later true calls on the reachable
  // bus, 3 + 1 + 1 + 1 = 6.
  EXPECT_EQ(logind.calls().size(), 6u);
  ::close(pipe_fds[0]);
}

// The fake never replies; with 200 as the limit, keep_awake returns and holds nothing.
TEST_F(PowerOnBuses, SilentLogindTimesOutAndNothingIsHeld) {
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const std::string&, GVariant*) { return std::optional<FakeService::Reply>(); });
  lx::Power power({sysfs_.path(), 200});
  power.keep_awake(true);
  EXPECT_FALSE(power.holds_awake());
}

// Two true calls send one Inhibit; false sends UnInhibit with the cookie 77 that Inhibit returned.
TEST_F(PowerOnBuses, KeepDisplayOnInhibitsTheScreenSaverOnceAndEndsIt) {
  FakeService saver(session_.address(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kScreenSaverXml,
                    [](const std::string& method, GVariant*) -> std::optional<FakeService::Reply> {
                      if (method == "Inhibit") return FakeService::Reply{g_variant_new("(u)", 77u)};
                      return FakeService::Reply{g_variant_new("()")};
                    });
  lx::Power power({sysfs_.path(), 2000});
  power.keep_display_on(true);
  power.keep_display_on(true);
  EXPECT_TRUE(power.holds_display());
  power.keep_display_on(false);
  EXPECT_FALSE(power.holds_display());
  EXPECT_EQ(saver.calls(), (std::vector<std::string>{
                               "Inhibit ('Marrowvane', \"Showing another computer's screen through Marrowvane\")",
                               "UnInhibit (77,)"}));
}

TEST_F(PowerOnBuses, SleepWakeAndPowerOffReachTheWatcher) {
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const std::string&, GVariant*) { return std::optional<FakeService::Reply>(); });
  lx::Power power({sysfs_.path(), 2000});
  std::mutex m;
  std::condition_variable cv;
  std::vector<lx::PowerEvent> seen;
  power.watch_power([&](lx::PowerEvent e) {
    std::lock_guard lock(m);
    seen.push_back(e);
    cv.notify_all();
  });
  // Five signals map to three events: sleep true gives Sleep, sleep false gives Wake, shutdown
  // false gives nothing, a sleep with a string argument gives nothing, and shutdown true gives
  // PowerOff.
  logind.emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", TRUE));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", FALSE));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForShutdown", g_variant_new("(b)", FALSE));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(s)", "nonsense"));
  logind.emit("org.freedesktop.login1.Manager", "PrepareForShutdown", g_variant_new("(b)", TRUE));
  std::unique_lock lock(m);
  // Events come from another thread, so the test waits up to five seconds for three of them.
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 3; });
  EXPECT_EQ(seen, (std::vector{lx::PowerEvent::Sleep, lx::PowerEvent::Wake, lx::PowerEvent::PowerOff}));
}

TEST(Battery, ReadsTheComputersBatteryFromSysfs) {
  // Files are paths under class/power_supply in a fresh root; want is the expected reading, or
  // nullopt for no battery.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<lx::BatteryReading> want;
  };
  // Worked cases: energy 50 of 200 gives 25; charge 300 of 200 is clamped to 100; capacity -4 is
  // clamped to 0; a full value of 0 or text that isn't a number gives no reading; status Charging
  // sets the second field; BAT0 with present 0 is skipped for BAT1; a battery of Device scope
  // doesn't count.
  const std::vector<Case> cases = {
      {"no supplies", {}, std::nullopt},
      {"mains only", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, std::nullopt},
      {"capacity", {{"BAT0/type", "Battery\n"}, {"BAT0/capacity", "57\n"}, {"BAT0/status", "Charging\n"}},
       lx::BatteryReading{57, true}},
      {"energy", {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "50"}, {"BAT0/energy_full", "200"},
                  {"BAT0/status", "Discharging"}},
       lx::BatteryReading{25, false}},
      {"over full", {{"BAT0/type", "Battery"}, {"BAT0/charge_now", "300"}, {"BAT0/charge_full", "200"}},
       lx::BatteryReading{100, false}},
      {"negative", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "-4"}}, lx::BatteryReading{0, false}},
      {"full of zero", {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "5"}, {"BAT0/energy_full", "0"}}, std::nullopt},
      {"garbage", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "lots"}}, std::nullopt},
      {"absent then present",
       {{"BAT0/type", "Battery"}, {"BAT0/present", "0"}, {"BAT0/capacity", "10"}, {"BAT1/type", "Battery"},
        {"BAT1/capacity", "80"}},
       lx::BatteryReading{80, false}},
      {"mouse battery skipped",
       {{"hid-mouse/type", "Battery"}, {"hid-mouse/scope", "Device"}, {"hid-mouse/capacity", "5"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir root;
    std::filesystem::create_directories(root.path() / "class/power_supply");
    for (auto& [file, text] : c.files) put(root.path() / "class/power_supply" / file, text);
    EXPECT_EQ(lx::read_battery(root.path()), c.want) << c.name;
  }
  // A sysfs root that doesn't exist reads as no battery.
  EXPECT_EQ(lx::read_battery("/nonexistent/sysfs"), std::nullopt);
}

}  // namespace

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/linux/lock_screen.h"

namespace {

// The display's power level as another client of the same X server sees it.
CARD16 power_level(Display* d) {
  // DPMSInfo also reports whether DPMS is enabled, but only the level is returned.
  CARD16 level = 0;
  BOOL on = False;
  DPMSInfo(d, &level, &on);
  return level;
}

TEST(PowerOnX, LockFallsBackToDpmsWhereThereIsOneAndSuspensionKeepsTheDisplayOn) {
  // Both buses point at sockets that don't exist, and PATH is an empty folder, so logind and
  // xdg-screensaver both fail and only the X fallback remains.
  Xvfb x;
  EnvVar display("DISPLAY", x.display());
  EnvVar system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus");
  EnvVar session("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session_bus");
  TempDir bin;
  EnvVar path("PATH", bin.path().string());  // no xdg-screensaver either
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  int ev = 0, err = 0;
  // The X server may lack DPMS, so the expectations below branch on whether it is both present and
  // capable.
  bool dpms = DPMSQueryExtension(d, &ev, &err) && DPMSCapable(d);
  // The last resort darkens the display where the server can; otherwise locking has failed.
  EXPECT_EQ(lx::lock_screen(), dpms);
  lx::Power power;
  if (dpms) {
    EXPECT_EQ(power_level(d), DPMSModeOff);
    // wake_display takes the display from Off back to On, seen through a separate client
    // connection.
    power.wake_display();
    EXPECT_EQ(power_level(d), DPMSModeOn);
  } else {
    power.wake_display();  // resets the screen saver; nothing to switch on
  }

  // Without a session bus the X screen saver's suspension alone keeps the display on.
  power.keep_display_on(true);
  // Held even though no session bus answers, through the X screen saver's suspension.
  EXPECT_TRUE(power.holds_display());
  power.keep_display_on(false);
  EXPECT_FALSE(power.holds_display());
  XCloseDisplay(d);
}

}  // namespace
