#include "platform/keychain_secret.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/linux/fixtures.h"
#include "tests/support/env_var.h"
#include "tests/support/children.h"

namespace kc = marrowvane_core::keychain;

namespace {

using marrowvane_test::EnvVar;

void expect_unavailable(marrowvane_platform::SecretServiceKeychain& k) {
  auto got = k.get(kc::kService, "test account");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, kc::Status::Unavailable) << got.error().description;
  EXPECT_FALSE(got.error().description.empty());
  auto set = k.set(kc::kService, "test account", "data");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().status, kc::Status::Unavailable) << set.error().description;
  auto removed = k.remove(kc::kService, "test account");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().status, kc::Status::Unavailable) << removed.error().description;
}

// Without a session bus the keychain says it is not there, and starts no bus of its own
// (DISPLAY is cleared so that GLib could not launch one through X11 even if it tried).
TEST(SecretServiceKeychain, WithoutASessionBusReportsUnavailable) {
  auto empty = std::filesystem::temp_directory_path() / ("mv-keychain-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  EnvVar runtime("XDG_RUNTIME_DIR", empty.string());
  EnvVar display("DISPLAY", std::nullopt);
  marrowvane_platform::SecretServiceKeychain k;
  expect_unavailable(k);
  std::filesystem::remove_all(empty);
}

TEST(SecretServiceKeychain, ABusAddressThatLeadsNowhereReportsUnavailable) {
  auto nowhere = std::filesystem::temp_directory_path() / ("mv-no-bus-" + std::to_string(::getpid()));
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere.string());
  marrowvane_platform::SecretServiceKeychain k;
  expect_unavailable(k);
}

// GNOME Keyring on a private bus, its keyrings in a folder of its own, its login keyring made and
// unlocked with a password given on its standard input (as a desktop's login does).
class GnomeKeyring {
 public:
  GnomeKeyring(const std::string& bus, const std::filesystem::path& home) {
    int password[2];
    if (::pipe(password) != 0) return;
    const auto runtime = home / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      marrowvane_test::end_with_parent(parent);
      ::dup2(password[0], 0);
      ::close(password[0]);
      ::close(password[1]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               nullptr);
      ::_exit(127);
    }
    ::close(password[0]);
    static constexpr char kPassword[] = "a login password";
    [[maybe_unused]] auto written = ::write(password[1], kPassword, sizeof kPassword - 1);
    ::close(password[1]);
  }
  ~GnomeKeyring() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  // Whether it took the Secret Service's name on `bus` within a few seconds.
  bool serving(const std::string& bus) const {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr) return false;
    bool owned = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!owned && std::chrono::steady_clock::now() < until) {
      // Asked without starting anyone: the bus would otherwise start a keyring of its own.
      GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.secrets"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000,
                                                    nullptr, nullptr);
      if (reply != nullptr) {
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
        owned = has;
      }
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(c);
    return owned;
  }

 private:
  pid_t pid_ = -1;
};

bool installed(const char* program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto folder = rest.substr(0, rest.find(':'));
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    rest.remove_prefix(std::min(rest.size(), folder.size() + 1));
  }
  return false;
}

// The items this program keeps, through a real Secret Service: stored, found again byte for
// byte (they are binary keys), replaced, kept apart by account, and removed.
TEST(SecretServiceKeychain, KeepsFindsReplacesAndRemovesItemsInGnomeKeyring) {
  if (!installed("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  linux_test::TempDir home;
  linux_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  GnomeKeyring keyring(bus.address(), home.path());
  ASSERT_TRUE(keyring.serving(bus.address())) << "GNOME Keyring did not take the Secret Service's name";
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  marrowvane_platform::SecretServiceKeychain k;
  const std::string account = "test account", other = "other account";

  auto missing = k.get(kc::kService, account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, kc::Status::NotFound) << missing.error().description;

  const std::string first("se\0cr\xff\x01" "et", 9), second = "a second secret";
  auto stored = k.set(kc::kService, account, first);
  ASSERT_TRUE(stored) << stored.error().description;
  auto found = k.get(kc::kService, account);
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(found->view(), first);

  ASSERT_TRUE(k.set(kc::kService, other, "kept apart"));
  ASSERT_TRUE(k.set(kc::kService, account, second));
  found = k.get(kc::kService, account);
  ASSERT_TRUE(found) << found.error().description;
  EXPECT_EQ(found->view(), second);
  auto kept = k.get(kc::kService, other);
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->view(), "kept apart");

  ASSERT_TRUE(k.remove(kc::kService, account));
  missing = k.get(kc::kService, account);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, kc::Status::NotFound);
  auto again = k.remove(kc::kService, account);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, kc::Status::NotFound);
  EXPECT_TRUE(k.get(kc::kService, other));
}

}  // namespace
