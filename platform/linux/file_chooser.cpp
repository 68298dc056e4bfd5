#include "platform/linux/file_chooser.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/hex.h"
#include "platform/linux/dbus.h"

namespace marrowvane_platform::linux_ {

namespace mc = marrowvane_core;

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // "file:///path" or "file://localhost/path"; a file on another host is not ours to open.
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  // A NUL, raw or escaped, would cut the path short where the file system reads it.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\0') return std::nullopt;
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Two characters must follow a '%': a trailing "%2" fails.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = mc::hex::digit_value(rest[i + 1]), lo = mc::hex::digit_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, %2F gives '/'.
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    path += c;
    i += 2;
  }
  return std::filesystem::path(path);
}

// For example, ":1.42" with "marrowvane3" gives
// /org/freedesktop/portal/desktop/request/1_42/marrowvane3.
std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  std::string sender;
  for (char c : unique_name) {
    if (c == ':') continue;
    sender += c == '.' ? '_' : c;
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

mc::Result<std::vector<std::filesystem::path>> portal_choose_files(const std::string& title, const std::string& parent) {
  auto bus = dbus::Connection::open(dbus::Bus::Session);
  if (!bus) return tl::unexpected(bus.error().context("no desktop portal"));
  // Shared across calls, so concurrent choosers in one process get distinct tokens and request
  // paths.
  static std::atomic<uint64_t> counter{0};
  const std::string token = fmt::format("marrowvane{}", ++counter);
  const std::string path = portal_request_path(bus->unique_name(), token);

  // The answer comes as a signal on the request's object: subscribed before asking, so that a
  // quick answer is not missed.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Starts non-zero so that only an actual success response (0) yields files.
    uint32_t response = 2;
    std::vector<std::string> uris;
  };
  // Shared because a copy of the handler, holding it, lives in the loop's subscription.
  auto answer = std::make_shared<Answer>();
  dbus::SignalLoop loop("file-chooser");
  loop.subscribe(bus->share(), "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
                 path.c_str(), [answer](std::string_view, GVariant* params) {
                   std::lock_guard lock(answer->mu);
                   // The first well-typed answer wins; later or ill-typed signals are ignored.
                   if (answer->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
                   GVariant* results = nullptr;
                   // @a{sv} hands out a new reference to the results, released below.
                   g_variant_get(params, "(u@a{sv})", &answer->response, &results);
                   if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)) {
                     gsize n = 0;
                     const gchar** list = g_variant_get_strv(uris, &n);
                     for (gsize i = 0; i < n; ++i) answer->uris.emplace_back(list[i]);
                     // g_variant_get_strv borrows the strings, so only the array itself is freed.
                     g_free(list);
                     g_variant_unref(uris);
                   }
                   g_variant_unref(results);
                   answer->done = true;
                   answer->cv.notify_all();
                 });

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The handle token makes the portal answer on the path computed above.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  auto reply = dbus::call(*bus, {.destination = "org.freedesktop.portal.Desktop",
                                 .path = "/org/freedesktop/portal/desktop",
                                 .interface = "org.freedesktop.portal.FileChooser",
                                 .method = "OpenFile",
                                 .args = g_variant_new("(ssa{sv})", parent.c_str(), title.c_str(), &options),
                                 .reply_type = "(o)",
                                 .timeout_ms = 10'000});
  if (!reply) return tl::unexpected(reply.error().context("the desktop portal offers no file chooser"));
  // Portals older than the handle token answer on a path of their own choosing.
  if (const std::string given = dbus::first_string(*reply); given != path)
    return mc::failf("the desktop portal answered on {}, not {}", given, path);

  // The user may take as long as they like; a portal that goes away meanwhile ends the wait.
  std::unique_lock lock(answer->mu);
  // Waits in one-second slices so that the portal's presence can be checked between them.
  while (!answer->cv.wait_for(lock, std::chrono::seconds(1), [&] { return answer->done; })) {
    // The mutex is released during the bus call so that the handler can store an answer meanwhile.
    lock.unlock();
    auto owner = dbus::call(*bus, {.destination = "org.freedesktop.DBus",
                                   .path = "/org/freedesktop/DBus",
                                   .interface = "org.freedesktop.DBus",
                                   .method = "NameHasOwner",
                                   .args = g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
                                   .reply_type = "(b)"});
    gboolean there = FALSE;
    // A failed NameHasOwner call leaves `there` false, which ends the wait with an error unless an
    // answer has arrived.
    if (owner) g_variant_get(owner->get(), "(b)", &there);
    lock.lock();
    if (!there && !answer->done) return mc::fail("the desktop portal went away while the files were chosen");
  }
  std::vector<std::filesystem::path> paths;
  // A cancelled or otherwise unsuccessful response gives an empty list, not an error.
  if (answer->response != 0) return paths;
  for (const auto& uri : answer->uris)
    if (auto p = path_from_file_uri(uri)) paths.push_back(std::move(*p));
  return paths;
}

}  // namespace marrowvane_platform::linux_
