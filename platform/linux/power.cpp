/*
 * Holds the computer awake through a logind "sleep:idle" inhibitor on the system bus, and the
 * display on through the session's ScreenSaver inhibition plus an X screen saver suspension. It
 * also wakes the display, reads the battery, and turns logind's PrepareForSleep and
 * PrepareForShutdown signals into PowerEvent calls. Each hold lasts as long as something it owns
 * stays open: the inhibitor descriptor, the session bus connection or the X connection. Releasing
 * a hold is closing that thing. The awake, display and watcher states each sit under their own
 * mutex in Impl, and the destructor drops both holds.
 */
#include "platform/linux/power.h"

// Our headers come before Xlib's, whose macros (Status, None, Bool) would break them.
#include "core/log.h"
#include "platform/linux/dbus.h"
#include "platform/linux/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace marrowvane_platform::linux_ {

namespace log = marrowvane_core::log;

namespace {

// Log target shared by every message in this file.
constexpr std::string_view kTarget = "marrowvane_platform::linux";

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

}  // namespace

// Private state of Power, reached only through impl_.
struct Power::Impl {
  Options options;

  // Each mutex guards its own state; no operation takes two of them.
  mutable std::mutex awake_m;
  int inhibitor_fd = -1;  // logind keeps the inhibitor while this descriptor is open
  // Why holding the computer awake failed, each said once at warning level: it is asked again at
  // every crossing. A hold that works lets the next failure be told again.
  std::set<std::string> awake_failures;

  // std::set::insert reports whether the text is new. For example, two calls in a row that both
  // say the system bus is missing give one warning and then one debug line.
  void awake_failed(const std::string& why) {
    if (awake_failures.insert(why).second)
      log::warn(kTarget, "could not keep this computer awake: {}", why);
    else
      log::debug(kTarget, "could not keep this computer awake: {}", why);
  }

  mutable std::mutex display_m;
  bool display_held = false;
  std::optional<uint32_t> screensaver_cookie;
  dbus::Connection screensaver_bus;  // the inhibition ends when this connection closes
  std::unique_ptr<x11::Connection> suspended;  // the X suspension ends when this connection closes

  std::mutex watch_m;
  std::vector<std::unique_ptr<dbus::SignalLoop>> watchers;
};

Power::Power() : Power(Options{}) {}
Power::Power(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

// Both holds are released before Impl goes. The watcher loops in Impl go with it afterwards.
Power::~Power() {
  keep_awake(false);
  keep_display_on(false);
}

// Turning off closes the descriptor, which makes logind drop the inhibitor. Turning off when
// nothing is held does nothing.
void Power::keep_awake(bool on) {
  std::lock_guard lock(impl_->awake_m);
  if (!on) {
    if (impl_->inhibitor_fd >= 0) ::close(impl_->inhibitor_fd);
    impl_->inhibitor_fd = -1;
    return;
  }
  // Already held: a second true adds no inhibitor.
  if (impl_->inhibitor_fd >= 0) return;
  // The connection is only needed for the call. logind ties the inhibitor to the returned
  // descriptor, not to this connection.
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) {
    impl_->awake_failed(bus.error().chain());
    return;
  }
  GUnixFDList* fds = nullptr;
  auto reply = dbus::call_with_fds(
      *bus,
      {kLogind, kLogindPath, kLogindManager, "Inhibit",
       g_variant_new("(ssss)", "sleep:idle", "Marrowvane", "Another computer is using this one through Marrowvane",
                     "block"),
       "(h)", impl_->options.call_timeout_ms},
      &fds);
  if (!reply) {
    impl_->awake_failed(reply.error().chain());
    return;
  }
  gint32 index = -1;
  // The reply carries an index into the attached descriptor list, not a descriptor. The index is
  // range-checked against the list before it is used.
  g_variant_get(reply->get(), "(h)", &index);
  int fd = -1;
  // g_unix_fd_list_get returns a duplicate that this object owns, so the list can be released on
  // the next line without closing it.
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    impl_->awake_failed("logind sent no inhibitor");
    return;
  }
  impl_->inhibitor_fd = fd;
  // A success forgets earlier failures, so the next failure is warned about again.
  impl_->awake_failures.clear();
}

void Power::keep_display_on(bool on) {
  std::lock_guard lock(impl_->display_m);
  Impl& s = *impl_;
  if (!on) {
    if (!s.display_held) return;
    // UnInhibit goes over the same connection that got the cookie. A failure is only logged at
    // debug level because closing that connection on the next line ends the inhibition anyway.
    if (s.screensaver_cookie) {
      auto r = dbus::call(s.screensaver_bus, {kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit",
                                              g_variant_new("(u)", *s.screensaver_cookie), nullptr,
                                              s.options.call_timeout_ms});
      if (!r) log::debug(kTarget, "could not end the screen saver inhibition: {:#}", r.error());
    }
    s.screensaver_cookie.reset();
    // Assigning an empty connection closes the held one.
    s.screensaver_bus = dbus::Connection();
    // The suspension is lifted explicitly and flushed before the X connection is dropped.
    if (s.suspended && *s.suspended) {
      XScreenSaverSuspend(s.suspended->get(), False);
      XSync(s.suspended->get(), False);
    }
    s.suspended.reset();
    s.display_held = false;
    return;
  }
  // Already held: nothing is added, even if only one of the two mechanisms took effect.
  if (s.display_held) return;

  // Collects the reasons from both attempts, joined by "; ". They are only reported when neither
  // attempt worked.
  std::string why;
  if (auto bus = dbus::Connection::open(dbus::Bus::Session)) {
    auto reply = dbus::call(*bus, {kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit",
                                   g_variant_new("(ss)", "Marrowvane", "Showing another computer's screen through Marrowvane"),
                                   "(u)", s.options.call_timeout_ms});
    if (reply) {
      guint32 cookie = 0;
      g_variant_get(reply->get(), "(u)", &cookie);
      s.screensaver_cookie = cookie;
      s.screensaver_bus = std::move(*bus);
    } else {
      why = reply.error().chain();
    }
  } else {
    why = bus.error().chain();
  }
  // The X suspension is tried even when the session inhibition succeeded, so both can be held at
  // once.
  if (auto c = std::make_unique<x11::Connection>(); *c) {
    int event_base = 0, error_base = 0;
    if (XScreenSaverQueryExtension(c->get(), &event_base, &error_base)) {
      XScreenSaverSuspend(c->get(), True);
      XSync(c->get(), False);
      s.suspended = std::move(c);
    } else {
      if (!why.empty()) why += "; ";
      why += "the X server has no screen saver extension";
    }
  } else {
    if (!why.empty()) why += "; ";
    why += "no X display";
  }
  // Held when either mechanism took. For example, a session inhibition with no X display counts as
  // held, and the "no X display" reason is dropped without a warning.
  s.display_held = s.screensaver_cookie || s.suspended != nullptr;
  if (!s.display_held) log::warn(kTarget, "could not keep the display on: {}", why);
}

// Uses a short-lived X connection that closes on return. XResetScreenSaver restarts the idle
// timer. DPMS is forced on only when the server has the extension and the display supports it.
// XSync makes sure the requests reach the server before the connection closes.
void Power::wake_display() {
  x11::Connection c;
  if (!c) {
    log::debug(kTarget, "could not wake the display: {}", "no X display");
    return;
  }
  Display* d = c.get();
  XResetScreenSaver(d);
  int event_base = 0, error_base = 0;
  if (DPMSQueryExtension(d, &event_base, &error_base) && DPMSCapable(d)) DPMSForceLevel(d, DPMSModeOn);
  XSync(d, False);
}

// Read afresh from sysfs on every call; nothing is cached.
std::optional<BatteryReading> Power::battery() const { return read_battery(impl_->options.sysfs_root); }

// If the system bus cannot be opened, the failure is logged and no watcher is added.
void Power::watch_power(std::function<void(PowerEvent)> handler) {
  auto bus = dbus::Connection::open(dbus::Bus::System);
  if (!bus) {
    log::warn(kTarget, "could not watch for sleep and power-off: {:#}", bus.error());
    return;
  }
  auto loop = std::make_unique<dbus::SignalLoop>("marrowvane-power");
  // One subscription for both signals, so a wake and a power-off reach the handler in the
  // order logind sent them.
  loop->subscribe(std::move(*bus), kLogind, kLogindManager, nullptr, kLogindPath,
                  [handler](std::string_view member, GVariant* p) {
                    // Parameters of any shape other than a single boolean are ignored.
                    gboolean start = FALSE;
                    if (!g_variant_is_of_type(p, G_VARIANT_TYPE("(b)"))) return;
                    g_variant_get(p, "(b)", &start);
                    if (member == "PrepareForSleep") {
                      handler(start ? PowerEvent::Sleep : PowerEvent::Wake);
                    } else if (member == "PrepareForShutdown" && start) {
                      // false: a shutdown was called off, which changes nothing here.
                      handler(PowerEvent::PowerOff);
                    }
                  });
  // The lock covers only the vector; the loop is built and subscribed before it is taken.
  std::lock_guard lock(impl_->watch_m);
  impl_->watchers.push_back(std::move(loop));
}

// Reads under the same mutex keep_awake writes under.
bool Power::holds_awake() const {
  std::lock_guard lock(impl_->awake_m);
  return impl_->inhibitor_fd >= 0;
}

// Reflects the last keep_display_on outcome, which may be only one of the two mechanisms.
bool Power::holds_display() const {
  std::lock_guard lock(impl_->display_m);
  return impl_->display_held;
}

}  // namespace marrowvane_platform::linux_
