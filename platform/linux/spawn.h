// Running helper programs of the desktop (xdg-screensaver, xdg-open) from the search path.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane_platform::linux_ {

// Runs the program with standard input, output and error on /dev/null and waits for it, at
// most `limit`, after which it is killed. Returns its exit status (128 + signal when killed by
// one), or the failure to start it.
marrowvane_core::Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Runs the program as run_and_wait does, but one still running after `limit` is left to run
// and reaped in the background: its exit status, none when it runs on, or the failure to start.
marrowvane_core::Result<std::optional<int>> run_and_wait_awhile(const std::vector<std::string>& argv,
                                                                std::chrono::milliseconds limit);

// Starts the program and does not wait for it; it is reaped in the background.
marrowvane_core::Status start_detached(const std::vector<std::string>& argv);

}  // namespace marrowvane_platform::linux_
