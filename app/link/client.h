// The window's end of the local socket to a core in another process: checks the socket file,
// connects, greets, and hands back a socket-form CoreHandle that two tasks keep supplied: the
// reader (views, video frames, icons) and the writer (the window's Requests).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace marrowvane_platform {
class Platform;
}

namespace marrowvane {

class CoreHandle;

inline constexpr std::string_view kNoSocketFolder =
    "there is no folder of this user's for the core's socket: neither the configuration folder nor "
    "$XDG_RUNTIME_DIR is known";

namespace ipc {

// Returns once connected and this build's hello is written; it does not wait for the core's.
marrowvane_core::Result<std::shared_ptr<CoreHandle>> run_ipc_client(
    const std::filesystem::path& socket, std::shared_ptr<marrowvane_platform::Platform> platform);

}  // namespace ipc
}  // namespace marrowvane
