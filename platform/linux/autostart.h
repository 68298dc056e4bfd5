// Starting the program at login: the desktop entry "app.marrowvane.desktop" in the user's
// autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_::autostart {

// Where the entry lives; fails with "no HOME to find the autostart folder in".
marrowvane_core::Result<std::filesystem::path> entry_path();

// True when the entry exists and is not switched off (Hidden=true, or
// X-GNOME-Autostart-enabled=false). Never fails: what cannot be read counts as off.
bool is_enabled();

// True when this copy may be made the login item: its path is known and it does not run from
// removable media (/media, /run/media) or from a mounted AppImage.
bool here_for_good();
bool here_for_good(const std::filesystem::path& executable, bool inside_appimage);

// Writes (or rewrites) the entry for this copy when on, removes it when off (an entry already
// gone is success).
marrowvane_core::Status set(bool on);

// The whole entry that starts `argv`.
marrowvane_core::Result<std::string> entry_text(const std::vector<std::string>& argv);

}  // namespace marrowvane_platform::linux_::autostart
