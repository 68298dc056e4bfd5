#include "platform/keychain_secret.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/env_var.h"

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

}  // namespace
