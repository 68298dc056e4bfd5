// The keychain on a Linux desktop: generic passwords in the Secret Service (GNOME Keyring,
// KWallet, KeePassXC, ...) reached over the D-Bus session bus. Where no session bus or no
// Secret Service answers, every call reports Status::Unavailable and the file fallbacks serve.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/keychain.h"

namespace marrowvane_platform {

class SecretServiceKeychain final : public marrowvane_core::keychain::Keychain {
 public:
  marrowvane_core::keychain::Answer<marrowvane_core::keychain::Secret> get(std::string_view service,
                                                                          std::string_view account) override;
  marrowvane_core::keychain::Answer<void> set(std::string_view service, std::string_view account,
                                              std::string_view data) override;
  marrowvane_core::keychain::Answer<void> remove(std::string_view service, std::string_view account) override;
};

// Makes the Secret Service keychain the keychain of this process (start-up calls this).
void install_secret_service_keychain();

}  // namespace marrowvane_platform
