// The desktop's dialog for choosing files to open, through the XDG desktop portal's
// FileChooser. It blocks until the user chose or cancelled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_ {

// The files chosen (none when cancelled), or a failure when no portal answers, so that the
// caller can fall back to another dialog. `parent` names the window the dialog belongs to, as
// the portal spells it ("x11:1a00003"), or is empty.
marrowvane_core::Result<std::vector<std::filesystem::path>> portal_choose_files(const std::string& title,
                                                                                 const std::string& parent);

// The local path a "file://" URI names, percent escapes decoded; none for any other URI, a
// remote host, a malformed escape or a path that is not absolute.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// The portal's object path of the request a caller with this unique name makes with `token`.
std::string portal_request_path(std::string_view unique_name, std::string_view token);

}  // namespace marrowvane_platform::linux_
