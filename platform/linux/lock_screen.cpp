/*
 * Locks the session by trying three means in turn, each reporting success or failure as a Status:
 * a logind request over the system D-Bus, the xdg-screensaver command, and then switching the X
 * display off through DPMS. lock_screen stops at the first means that succeeds and logs why each
 * earlier one failed.
 */
#include "platform/linux/lock_screen.h"

#include "core/log.h"
#include "platform/linux/dbus.h"
#include "platform/linux/spawn.h"
#include "platform/linux/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <gio/gio.h>
// Xlib's Status macro would hide ours.
#undef Status
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace marrowvane_platform::linux_ {

namespace log = marrowvane_core::log;
using marrowvane_core::Result;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::linux";
constexpr const char* kLogind = "org.freedesktop.login1";

marrowvane_core::Status lock_by_logind() {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) return marrowvane_core::fail(bus.error());
  // When XDG_SESSION_ID is set and non-empty, the Manager is asked to lock that session by its id.
  // Otherwise the session is found from this process's pid.
  const char* session = std::getenv("XDG_SESSION_ID");
  if (session && *session) {
    auto r = dbus::call(*bus, {kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "LockSession",
                               g_variant_new("(s)", session), nullptr, 3000});
    if (!r) return marrowvane_core::fail(r.error());
    return {};
  }
  auto path = dbus::call(*bus, {kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)", 3000});
  if (!path) return marrowvane_core::fail(path.error());
  // The Lock call goes to the session object whose path GetSessionByPID returned.
  std::string object = dbus::first_string(*path);
  auto r = dbus::call(*bus, {kLogind, object.c_str(), "org.freedesktop.login1.Session", "Lock", nullptr, nullptr, 3000});
  if (!r) return marrowvane_core::fail(r.error());
  return {};
}

marrowvane_core::Status display_off() {
  x11::Connection c;
  if (!c) return marrowvane_core::fail("no X display");
  Display* d = c.get();
  int event_base = 0, error_base = 0;
  // Both the DPMS extension and the server's DPMS capability are required. The mode is forced only
  // when both hold, and XSync waits for the server to take the requests.
  bool ok = DPMSQueryExtension(d, &event_base, &error_base) && DPMSCapable(d);
  if (ok) {
    DPMSEnable(d);
    DPMSForceLevel(d, DPMSModeOff);
    XSync(d, False);
  }
  if (!ok) return marrowvane_core::fail("the X server cannot switch the display off");
  return {};
}

}  // namespace

bool lock_screen() {
  auto logind = lock_by_logind();
  if (logind) return true;
  log::info(kTarget, "logind did not lock this computer ({:#}); asking xdg-screensaver", logind.error());
  auto saver = run_and_wait({"xdg-screensaver", "lock"}, std::chrono::seconds(10));
  // Only an exit status of 0 counts as locked. Any other status, or a failure to run the command,
  // moves on to DPMS.
  if (saver && *saver == 0) return true;
  if (saver)
    log::warn(kTarget, "xdg-screensaver said {}; switching the display off instead", *saver);
  else
    log::warn(kTarget, "could not run xdg-screensaver ({:#}); switching the display off instead", saver.error());
  auto off = display_off();
  if (off) return true;
  log::warn(kTarget, "could not lock this computer: {:#}", off.error());
  return false;
}

}  // namespace marrowvane_platform::linux_
