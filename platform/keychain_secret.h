// The keychain on a Linux desktop: generic passwords in the Secret Service (GNOME Keyring,
// KWallet, KeePassXC, ...) reached over the D-Bus session bus. Where no session bus or no
// Secret Service answers, every call reports Status::Unavailable and the file fallbacks serve.
//
// Nothing here makes the person answer a dialog: an item is stored only into a default keyring
// that exists and is unlocked (never one made or unlocked on the way, which prompts for a
// password), and an item in a locked keyring is not read. Each call runs on a thread of its own
// and is given up after a time limit, so that a start never waits on the keychain for long.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/keychain.h"

namespace marrowvane_platform {

// How long one keychain call may take before it is given up.
inline constexpr std::chrono::seconds kKeychainTimeLimit{5};

class SecretServiceKeychain final : public marrowvane_core::keychain::Keychain {
 public:
  explicit SecretServiceKeychain(std::chrono::milliseconds limit = kKeychainTimeLimit) : limit_(limit) {}
  marrowvane_core::keychain::Answer<marrowvane_core::keychain::Secret> get(std::string_view service,
                                                                          std::string_view account) override;
  marrowvane_core::keychain::Answer<void> set(std::string_view service, std::string_view account,
                                              std::string_view data) override;
  marrowvane_core::keychain::Answer<void> remove(std::string_view service, std::string_view account) override;
  // Whether the default keyring exists and is unlocked; reads only its alias and its state.
  marrowvane_core::keychain::Answer<void> can_keep() override;

 private:
  std::chrono::milliseconds limit_;
};

// Makes the Secret Service keychain the keychain of this process, remembering in `folder` (the
// configuration folder) a refusal that keeps it from being asked at later starts. Start-up
// calls this.
void install_secret_service_keychain(const std::optional<std::filesystem::path>& folder);

}  // namespace marrowvane_platform
