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

using linux_test::GnomeKeyring;
using linux_test::installed;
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

// The items this program keeps, through a real Secret Service: kept nowhere by a keyring without
// a login keyring; stored, found again byte for byte (they are binary keys), replaced, kept apart
// by account, and removed by one with it.
TEST(SecretServiceKeychain, GnomeKeyringKeepsNothingWithoutALoginKeyringAndEverythingWithOne) {
  if (!installed("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon is not installed";
  linux_test::TempDir home;
  linux_test::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  EnvVar address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  marrowvane_platform::SecretServiceKeychain k;
  const std::string account = "test account", other = "other account";

  // First as the bus starts it outside GNOME: no login keyring, so the default keyring it names
  // does not exist. Nothing is found and nothing is kept, and that is a keychain that answered
  // "no", not one that is missing: the settings tell the two apart. (One bus for both keyrings:
  // GLib keeps a process's session bus connection once it has one.)
  {
    GnomeKeyring bare(bus.address(), home.path() / "bare", false);
    ASSERT_TRUE(bare.serving(bus.address())) << "GNOME Keyring did not take the Secret Service's name";
    auto missing = k.get(kc::kService, kc::kConfigSealAccount);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, kc::Status::NotFound) << missing.error().description;
    // Not stored into a keyring made on the way: making one asks for its password.
    auto stored = k.set(kc::kService, kc::kConfigSealAccount, std::string(32, 'k'));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().status, kc::Status::Other) << stored.error().description;
    EXPECT_EQ(stored.error().description, "there is no default keyring");
    EXPECT_EQ(stored.error().refusal, kc::Refusal::NoKeyring);
    auto ready = k.can_keep();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().refusal, kc::Refusal::NoKeyring);
    missing = k.get(kc::kService, kc::kConfigSealAccount);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, kc::Status::NotFound);
  }
  ASSERT_TRUE(GnomeKeyring::gone(bus.address()));

  std::optional<GnomeKeyring> keyring(std::in_place, bus.address(), home.path());
  ASSERT_TRUE(keyring->serving(bus.address())) << "GNOME Keyring did not take the Secret Service's name";
  EXPECT_TRUE(k.can_keep());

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

  // Started again without its password, as at a login that does not unlock it: the keyring is
  // there but locked. Its item is found but not opened, and nothing is stored into it, since
  // unlocking it would ask for the password.
  keyring.reset();
  ASSERT_TRUE(GnomeKeyring::gone(bus.address()));
  keyring.emplace(bus.address(), home.path(), false);
  ASSERT_TRUE(keyring->serving(bus.address()));
  auto locked = k.get(kc::kService, other);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().status, kc::Status::Other);
  EXPECT_EQ(locked.error().refusal, kc::Refusal::Locked) << locked.error().description;
  EXPECT_EQ(k.get(kc::kService, account).error().status, kc::Status::NotFound);
  auto refused = k.set(kc::kService, account, "not kept");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "the default keyring is locked");
  EXPECT_EQ(refused.error().refusal, kc::Refusal::Locked);
  EXPECT_EQ(k.can_keep().error().refusal, kc::Refusal::Locked);
}

}  // namespace
