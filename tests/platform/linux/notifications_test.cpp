/*
 * Tests lx::Notifier against a Server that answers as a notification daemon on a private session
 * bus and records every Notify. A repeated toast key replaces the earlier notification by its
 * server id, and withdraw_toasts closes a key by that id only once. The body is escaped only when
 * the server reports markup support. Icon bytes are written as private files in the options'
 * folder and removed once their notification is replaced or withdrawn, and a symlinked folder is
 * refused. The last tests check bounded waits when the server never answers or no bus is
 * reachable.
 */
#include "platform/linux/notifications.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/platform/linux/fixtures.h"

namespace lx = marrowvane_platform::linux_;
using namespace linux_test;

namespace {

// Fake notification daemon whose notified tuples hold replaces id, icon, summary, body and
// image-path hint, in that order.
struct Server {
  // Server ids start at 40, so a test can tell a real id from the 0 that means "replaces nothing".
  std::atomic<uint32_t> next{40};
  std::mutex m;
  std::vector<std::tuple<uint32_t, std::string, std::string, std::string, std::string>> notified;  // replaces, icon,
                                                                                                    // summary, body,
                                                                                                    // image-path
  std::unique_ptr<FakeService> service;

  // markup picks which capability list GetCapabilities returns; silent leaves every call
  // unanswered so the client's own time limit is exercised.
  Server(const std::string& address, bool markup, bool silent = false) {
    service = std::make_unique<FakeService>(
        address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
        [this, markup, silent](const std::string& method, GVariant* p) -> std::optional<FakeService::Reply> {
          if (silent) return std::nullopt;
          if (method == "GetCapabilities") {
            // Null-terminated string arrays, as the ^as format needs; only the first list includes
            // body-markup, the capability that turns escaping on.
            const char* with[] = {"body", "body-markup", nullptr};
            const char* without[] = {"body", "actions", nullptr};
            return FakeService::Reply{g_variant_new("(^as)", markup ? with : without)};
          }
          if (method == "Notify") {
            const char *app, *icon, *summary, *body;
            guint32 replaces;
            // Child 6 of Notify's parameters is the hints dictionary, returned as a new reference
            // and released further down; image stays empty when there is no image-path hint.
            GVariant* hints = g_variant_get_child_value(p, 6);
            const char* image = "";
            g_variant_lookup(hints, "image-path", "&s", &image);
            g_variant_get_child(p, 0, "&s", &app);
            g_variant_get_child(p, 1, "u", &replaces);
            g_variant_get_child(p, 2, "&s", &icon);
            g_variant_get_child(p, 3, "&s", &summary);
            g_variant_get_child(p, 4, "&s", &body);
            {
              std::lock_guard lock(m);
              notified.emplace_back(replaces, icon, summary, body, image);
            }
            g_variant_unref(hints);
            // Echoes replaces_id when one is given, otherwise hands out the next id: the first
            // fresh Notify gets 40, the next 41.
            return FakeService::Reply{g_variant_new("(u)", replaces ? replaces : next++)};
          }
          return FakeService::Reply{g_variant_new("()")};
        });
  }
};

class Notifications : public ::testing::Test {
 protected:
  PrivateBus bus_;
  EnvVar session_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  TempDir icons_;
  // Icons go in an icons subfolder the notifier creates itself; the silent-server test lowers the
  // second value to 200 and expects the calls to finish within three seconds.
  lx::Notifier::Options options() const { return {icons_.path() / "icons", 2000}; }
};

TEST_F(Notifications, SameKeyReplacesAndWithdrawClosesByServerId) {
  Server server(bus_.address(), true);
  lx::Notifier n(options());
  n.toast("marrowvane-went", "Marrowvane", "first");
  n.toast("marrowvane-went", "Marrowvane", "second");
  n.toast("marrowvane-files", "Marrowvane", "files");
  // An empty list and a key that was never shown must not send any CloseNotification.
  n.withdraw_toasts({});
  n.withdraw_toasts({"never-shown"});
  n.withdraw_toasts({"marrowvane-went"});
  n.withdraw_toasts({"marrowvane-went"});  // already withdrawn: nothing more to close
  // Traced: the first toast is sent with replaces 0 and gets id 40, the second with the same key
  // replaces 40, and the third has a new key and so replaces 0.
  ASSERT_EQ(server.notified.size(), 3u);
  EXPECT_EQ(std::get<0>(server.notified[0]), 0u);
  EXPECT_EQ(std::get<0>(server.notified[1]), 40u);
  EXPECT_EQ(std::get<0>(server.notified[2]), 0u);
  auto calls = server.service->calls();
  // Capabilities are asked for once over three toasts, not once per toast.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("GetCapabilities", 0) == 0; }), 1);
  EXPECT_EQ(calls.back(), "CloseNotification (40,)");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("CloseNotification", 0) == 0; }), 1);
}

TEST_F(Notifications, BodyIsEscapedOnlyForServersThatReadMarkup) {
  // Each pass gets a fresh bus, Server and Notifier, so the capabilities are read anew for each
  // markup setting.
  for (bool markup : {true, false}) {
    PrivateBus bus;
    EnvVar env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    Server server(bus.address(), markup);
    lx::Notifier n(options());
    n.toast("k", "Ann & <Bob>", "Tom & <b>Jerry</b>");
    ASSERT_EQ(server.notified.size(), 1u);
    EXPECT_EQ(std::get<2>(server.notified[0]), "Ann & <Bob>");  // the summary is never markup
    // With markup, & becomes &amp;, < becomes &lt; and > becomes &gt;; without it the body is
    // passed through unchanged.
    EXPECT_EQ(std::get<3>(server.notified[0]), markup ? "Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;" : "Tom & <b>Jerry</b>");
  }
}

TEST_F(Notifications, IconsGoToAPrivateFolderAsNewFiles) {
  Server server(bus_.address(), false);
  lx::Notifier n(options());
  const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  n.toast("a", "T", "B", png);
  n.toast("b", "T", "B", png);
  ASSERT_EQ(server.notified.size(), 2u);
  std::string first = std::get<1>(server.notified[0]), second = std::get<1>(server.notified[1]);
  ASSERT_EQ(first.rfind("file://", 0), 0u) << first;
  // Two toasts with identical bytes still get two distinct files.
  EXPECT_NE(first, second);
  EXPECT_EQ(std::get<4>(server.notified[0]), first);
  std::filesystem::path file = first.substr(7);
  EXPECT_EQ(file.parent_path(), icons_.path() / "icons");
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, std::string(png.begin(), png.end()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read the file (0600) or use the folder (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A replaced or withdrawn notification's icon is removed; the shown one stays.
  n.toast("a", "T", "B again");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(second.substr(7)));
  n.withdraw_toasts({"b"});
  EXPECT_FALSE(std::filesystem::exists(second.substr(7)));
}

TEST_F(Notifications, AnIconThatCannotBeWrittenSafelyIsLeftOut) {
  Server server(bus_.address(), false);
  // Another account's trick: a link where the icon folder should be.
  std::filesystem::create_directories(icons_.path() / "elsewhere");
  // The icons path is made a link to another folder before the Notifier is created, so any write
  // would land in elsewhere.
  std::filesystem::create_directory_symlink(icons_.path() / "elsewhere", icons_.path() / "icons");
  lx::Notifier n(options());
  n.toast("a", "T", "B", std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(server.notified.size(), 1u);
  // The toast is still sent, but with an empty icon, and nothing was written through the link.
  EXPECT_EQ(std::get<1>(server.notified[0]), "");
  EXPECT_TRUE(std::filesystem::is_empty(icons_.path() / "elsewhere"));
}

TEST_F(Notifications, SilentServerOrNoBusNeverHangsOrCrashes) {
  {
    Server server(bus_.address(), false, /*silent=*/true);
    // 200 is the shortened value; the toast and the withdrawal must both come back well within the
    // three seconds checked below.
    lx::Notifier n({icons_.path() / "icons", 200});
    auto start = std::chrono::steady_clock::now();
    n.toast("a", "T", "B");
    n.withdraw_toasts({"a"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // The bus address points at a socket that doesn't exist: toast and withdraw must still return.
  EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  lx::Notifier n(options());
  n.toast("a", "T", "B");
  n.withdraw_toasts({"a"});
}

TEST(NotificationMarkup, EscapesTheThreeMarkupCharacters) {
  // Only &, < and > are replaced; both quote marks pass through unchanged.
  EXPECT_EQ(lx::escape_body_markup("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
  EXPECT_EQ(lx::escape_body_markup(""), "");
}

}  // namespace
