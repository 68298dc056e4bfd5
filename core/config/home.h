// The user's home folder, as the settings' folders find it.
#pragma once

#include <filesystem>
#include <optional>

namespace marrowvane_core::config {

// HOME when set, else the account's entry; none when neither names one.
std::optional<std::filesystem::path> home_dir();

}  // namespace marrowvane_core::config
