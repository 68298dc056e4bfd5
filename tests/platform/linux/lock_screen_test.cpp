/*
 * Tests lx::lock_screen against a private system bus where a FakeService answers as logind, with
 * DISPLAY unset and PATH pointing at an empty temporary folder, so only scripts a test puts there
 * can run. The first test follows the logind path. With XDG_SESSION_ID set, LockSession is called
 * with that id; without it, the session is looked up by this process's pid and Lock is called on
 * the object returned. The second test makes logind refuse every call, checks the fallback to an
 * xdg-screensaver script, and then checks failure once that script fails or is gone.
 */
#include "platform/linux/lock_screen.h"

#include <fstream>

#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

// Introspection data for the fake logind: the Manager methods it accepts, plus a Session interface
// with Lock, so both locking paths can be answered on one object path.
constexpr const char* kLogindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="LockSession"><arg type="s" direction="in"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session"><method name="Lock"/></interface>
</node>)";

// Members are built in declaration order, so system_ exists before its address is exported and
// bin_ exists before PATH names it; the EnvVar members put the environment back when the test
// ends.
class LockScreen : public ::testing::Test {
 protected:
  PrivateBus system_;
  EnvVar system_env_{"DBUS_SYSTEM_BUS_ADDRESS", system_.address()};
  // DISPLAY is removed so no X fallback can succeed, and each result rests on logind and the
  // script alone.
  EnvVar display_{"DISPLAY", std::nullopt};
  TempDir bin_;
  EnvVar path_{"PATH", bin_.path().string()};
};

TEST_F(LockScreen, LogindLocksTheNamedSessionOrTheOneOfThisProcess) {
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const std::string& method, GVariant*) -> std::optional<FakeService::Reply> {
                       // GetSessionByPID answers with the manager's own path, so the Lock that
                       // follows is sent to this same fake object and shows up in its calls.
                       if (method == "GetSessionByPID")
                         return FakeService::Reply{g_variant_new("(o)", "/org/freedesktop/login1")};
                       return FakeService::Reply{g_variant_new("()")};
                     });
  {
    // Each EnvVar lives in its own block, so the session id is set for the first lock only and
    // removed for the second.
    EnvVar session("XDG_SESSION_ID", "c7");
    EXPECT_TRUE(lx::lock_screen());
  }
  {
    EnvVar session("XDG_SESSION_ID", std::nullopt);
    EXPECT_TRUE(lx::lock_screen());
  }
  auto calls = logind.calls();
  // Three calls in all: one for the lock with a session id, and two (lookup, then Lock) for the
  // lock without one.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "LockSession ('c7',)");
  EXPECT_EQ(calls[1], "GetSessionByPID (" + std::to_string(::getpid()) + ",)");
  EXPECT_EQ(calls[2], "Lock ()");
}

TEST_F(LockScreen, FallsBackToXdgScreensaverThenFailsWithoutADisplay) {
  EnvVar session("XDG_SESSION_ID", "c7");
  FakeService logind(system_.address(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [](const std::string&, GVariant*) {
                       return std::optional<FakeService::Reply>(
                           FakeService::Reply{nullptr, -1, "org.freedesktop.DBus.Error.AccessDenied"});
                     });
  auto record = bin_.path() / "asked";
  put_script(bin_.path() / "xdg-screensaver", "echo \"$@\" > " + record.string() + "\nexit 0");
  EXPECT_TRUE(lx::lock_screen());
  std::ifstream in(record);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "lock");

  put_script(bin_.path() / "xdg-screensaver", "exit 3");
  EXPECT_FALSE(lx::lock_screen());  // and no X display to switch off
  std::filesystem::remove(bin_.path() / "xdg-screensaver");
  EXPECT_FALSE(lx::lock_screen());
}

}  // namespace
