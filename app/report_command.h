// The command line's "--report": a report written from the files on disk, without a core.
#pragma once

#include <optional>
#include <string>

namespace marrowvane {

// Writes the archive to `path`, or saves it into the received-files folder when none is given;
// prints the path. Gives the process's exit code.
int report_command(const std::optional<std::string>& path);

}  // namespace marrowvane
