// The core's state as start-up builds it: the key the settings loaded is the one it runs with,
// and settings that cannot be saved this run are said from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/runtime/start.h"
#include "core/log.h"
#include "core/seal.h"
#include "start_folder.h"

namespace marrowvane::runtime {
namespace {

namespace fs = std::filesystem;

// Loaded once per start: the core neither asks the keychain again nor makes a key of its own.
TEST(StartState, RunsWithTheKeyTheSettingsLoaded) {
  StartFolder at;
  const auto key = mc::identity::Identity::generate();
  auto [state, commands] = build_state(mc::config::Config{}, at.platform, false, LoadedIdentity(key));
  auto kit = take_start_kit(*state);
  EXPECT_TRUE(kit.config.secret_key == key);
  EXPECT_TRUE(state->identity_kept);
  EXPECT_EQ(state->config.lock()->device_id, key.id());
  EXPECT_FALSE(fs::exists(at.folder.path() / "secret.key")) << "no key was loaded or made again";

  // A key the settings could not load is not looked for again either: this run's own.
  mc::log::Capture capture;
  auto [failed, failed_commands] =
      build_state(mc::config::Config{}, at.platform, false, LoadedIdentity(mc::fail("the key in the keychain is not a key")));
  EXPECT_FALSE(failed->identity_kept);
  EXPECT_TRUE(capture.contains("the key in the keychain is not a key; using a key that lasts for this run only"));
  EXPECT_FALSE(fs::exists(at.folder.path() / "secret.key"));
}

TEST(StartState, SettingsThatWillNotBeSavedAreSaidFromTheStart) {
  StartFolder at;
  auto [plain, plain_commands] = build_state(mc::config::Config{}, at.platform, false);
  EXPECT_FALSE(plain->feed.status.lock()->action_error);

  mc::seal::SealKeys::register_folder(at.folder.path(), mc::seal::KeyState::Unkept, std::nullopt);
  auto [held, held_commands] = build_state(mc::config::Config{}, at.platform, false);
  EXPECT_EQ(held->feed.status.lock()->action_error,
            (ipc::ActionError{ipc::ActionError::Kind::save, std::string(mc::seal::kUnkeptText)}));
}

}  // namespace
}  // namespace marrowvane::runtime
