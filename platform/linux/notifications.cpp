/*
 * Posts desktop notifications through the freedesktop Notifications service on the session bus,
 * and rings the X bell. Each toast is filed under the caller's key, so a second toast with the
 * same key asks the server to replace the first, and withdraw_toasts closes toasts by key. An icon
 * is written to a private PNG file and passed by URI. That file is removed when its notification
 * is replaced or withdrawn, or when the server refuses it. Notifier::Impl keeps the connection,
 * the server's capabilities and the shown toasts under one mutex.
 */
#include "platform/linux/notifications.h"

#include "core/files.h"
#include "core/log.h"
#include "platform/linux/dbus.h"
#include "platform/linux/x11.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

namespace marrowvane_platform::linux_ {

namespace log = marrowvane_core::log;
namespace files = marrowvane_core::files;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "marrowvane_platform::linux_toast";
constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// XDG_RUNTIME_DIR is used when it is set and non-empty. Otherwise, uid 1000 with temporary folder
// /tmp gives /tmp/marrowvane-toast-icons-1000.
fs::path default_icon_folder() {
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return fs::path(runtime) / "marrowvane-toast-icons";
  // The shared temporary folder: the name carries the user id and the folder is checked to
  // be this user's own before anything is written into it.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("marrowvane-toast-icons-" + std::to_string(::geteuid()));
}

// The counter is shared by every Notifier in the process. Together with the pid it makes each icon
// name distinct, for example 4242-0.png and then 4242-1.png.
std::atomic<uint64_t> g_icon_counter{0};

void remove_icon(const fs::path& file) {
  std::error_code ec;
  if (!file.empty()) fs::remove(file, ec);
}

}  // namespace

// Each character is replaced on its own, so "a<b & c" becomes "a&lt;b &amp; c". Text that already
// holds "&lt;" is escaped a second time.
std::string escape_body_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Notifier::Impl {
  Options options;
  std::mutex m;  // guards everything below
  dbus::Connection bus;
  // This stays false until GetCapabilities answers on the current connection.
  bool capabilities_known = false;
  bool body_markup = false;
  // The missing-bus message is logged once per Notifier, however many toasts follow.
  bool told_no_server = false;
  struct Shown {
    uint32_t id = 0;      // the server's
    fs::path icon;        // ours to remove once the notification is replaced or withdrawn
  };
  std::map<std::string, Shown> shown;  // by "marrowvane-{key}"

  // The connection, opened (again) when needed; null when there is no session bus.
  const dbus::Connection* connection() {
    if (bus) return &bus;
    auto c = dbus::Connection::open(dbus::Bus::Session);
    if (!c) {
      if (!told_no_server)
        log::info(kTarget, "there is no notification server to post to ({:#}); the cards in the window are unaffected",
                  c.error());
      told_no_server = true;
      return nullptr;
    }
    bus = std::move(*c);
    // A new connection may reach a different server, so its capabilities are asked for again.
    capabilities_known = false;
    return &bus;
  }

  void learn_capabilities() {
    if (capabilities_known) return;
    auto reply = dbus::call(bus, {kServer, kPath, kServer, "GetCapabilities", nullptr, "(as)", options.call_timeout_ms});
    if (!reply) {
      log::debug(kTarget, "could not ask the notification server what it can do: {:#}", reply.error());
      return;  // asked again with the next toast; meanwhile bodies go out as plain text
    }
    capabilities_known = true;
    GVariantIter* iter = nullptr;
    g_variant_get(reply->get(), "(as)", &iter);
    const gchar* cap = nullptr;
    body_markup = false;
    // A capability list that contains "body-markup" turns escaping on for bodies. An empty list
    // leaves it off.
    while (g_variant_iter_loop(iter, "&s", &cap))
      if (std::string_view(cap) == "body-markup") body_markup = true;
    g_variant_iter_free(iter);
  }

  // Returns the icon's URI and sets `file`; empty when it could not be written.
  std::string write_icon(std::span<const uint8_t> png, fs::path& file) {
    fs::path folder = options.icon_folder.empty() ? default_icon_folder() : options.icon_folder;
    auto made = files::ensure_private_folder(folder);
    // The file name is set even when the folder could not be made. The write is then skipped, and
    // the error logged is the folder's.
    file = folder / fmt::format("{}-{}.png", ::getpid(), g_icon_counter.fetch_add(1));
    if (made) made = files::write_private_new(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    if (!made) {
      log::debug(kTarget, "could not write the app's icon for a toast: {:#}", made.error());
      file.clear();
      return {};
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
  }
};

Notifier::Notifier() : Notifier(Options{}) {}
Notifier::Notifier(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
Notifier::~Notifier() = default;

void Notifier::toast(std::string_view key, std::string_view title, std::string_view body,
                     std::span<const uint8_t> icon_png) {
  std::lock_guard lock(impl_->m);
  Impl& s = *impl_;
  if (!s.connection()) return;
  s.learn_capabilities();
  std::string id = fmt::format("marrowvane-{}", key);
  fs::path icon_file;
  // With no PNG, or a PNG that could not be written, icon is empty. The app icon is then sent as
  // "" and no image-path hint is added.
  std::string icon = icon_png.empty() ? std::string() : s.write_icon(icon_png, icon_file);
  std::string text = s.body_markup ? escape_body_markup(body) : std::string(body);
  std::string summary(title);
  // Zero asks the server for a new notification. A key shown before passes the server's id
  // instead, so that notification is replaced.
  uint32_t replaces = 0;
  if (auto it = s.shown.find(id); it != s.shown.end()) replaces = it->second.id;

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.marrowvane"));
  if (!icon.empty()) g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(icon.c_str()));
  // The arguments are the app name, the replaces id, the app icon, the summary, the body, an empty
  // action list (null for "as"), the hints, and -1, which leaves the expiry to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", "Marrowvane", replaces, icon.c_str(), summary.c_str(), text.c_str(),
                                 nullptr, &hints, -1);
  auto reply = dbus::call(s.bus, {kServer, kPath, kServer, "Notify", args, "(u)", s.options.call_timeout_ms});
  if (!reply) {
    log::debug(kTarget, "the notification server did not take the toast: {:#}", reply.error());
    remove_icon(icon_file);
    // A server that went away is looked for again next time.
    if (reply.error().kind() != marrowvane_core::ErrorKind::TimedOut) s.bus = dbus::Connection();
    return;
  }
  guint32 server_id = 0;
  g_variant_get(reply->get(), "(u)", &server_id);
  // operator[] creates the entry on a key's first toast. Its icon is then empty, and remove_icon
  // skips an empty path.
  Impl::Shown& entry = s.shown[id];
  // The old icon is removed only after the server accepted the replacement, so a refused toast
  // leaves the shown one with its file.
  remove_icon(entry.icon);  // the replaced notification's
  entry = {server_id, icon_file};
}

void Notifier::withdraw_toasts(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::lock_guard lock(impl_->m);
  Impl& s = *impl_;
  for (const std::string& key : keys) {
    auto it = s.shown.find(fmt::format("marrowvane-{}", key));
    if (it == s.shown.end()) continue;
    uint32_t server_id = it->second.id;
    // The record and its icon file go even when no connection remains to close the notification.
    remove_icon(it->second.icon);
    s.shown.erase(it);
    if (!s.bus) continue;  // the server that showed it is gone, and its notifications with it
    auto r = dbus::call(s.bus, {kServer, kPath, kServer, "CloseNotification", g_variant_new("(u)", server_id), nullptr,
                                s.options.call_timeout_ms});
    if (!r) log::debug(kTarget, "could not withdraw a toast: {:#}", r.error());
  }
}

void alert() {
  x11::Connection c;
  if (!c) {
    log::debug(kTarget, "no X display to ring the bell on");
    return;
  }
  // A percent of 0 rings at the base volume. XSync makes sure the server has the request before c
  // goes out of scope.
  XBell(c.get(), 0);
  XSync(c.get(), False);
}

}  // namespace marrowvane_platform::linux_
