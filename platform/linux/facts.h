// Facts about this operating system for diagnostic reports, and showing a file in the
// desktop's file manager.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_ {

namespace facts {

using Facts = std::vector<std::pair<std::string, std::string>>;

// ("linux", the os-release PRETTY_NAME) when it can be read, then ("from_applications",
// "true" or "false": whether this program runs from /usr or /opt) when its path is known.
Facts system();
Facts system(const std::vector<std::filesystem::path>& os_release_files,
             const std::optional<std::filesystem::path>& executable);

// The PRETTY_NAME of an os-release text, unquoted; none when missing or empty.
std::optional<std::string> pretty_name(std::string_view os_release);

}  // namespace facts

// Shows the file or folder selected in the file manager (org.freedesktop.FileManager1), else
// opens its folder with xdg-open, waiting up to 20 s for its answer: a failure to start either,
// or an xdg-open that ended with a failing status. Blocks: call it off the window's thread.
marrowvane_core::Status reveal(const std::filesystem::path& path);

}  // namespace marrowvane_platform::linux_
