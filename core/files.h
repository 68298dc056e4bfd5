// Stored files: atomic writes, setting aside a file that failed to read, reading with retries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace marrowvane_core::files {

namespace fs = std::filesystem;

// Writes the bytes to a temporary sibling, flushes it to disk, renames it over `path` and
// flushes the folder, so that a crash leaves either the old file or the new one, never a mix.
// Creates missing parent folders. `mode` applies to a new file (0644 when not given).
Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);

// For writers that need a fixed temporary name or a step between flushing and renaming.
struct WriteOptions {
  std::optional<mode_t> mode;
  // The temporary sibling to write through, created or truncated; empty picks a unique name.
  fs::path temp;
  // Runs once the temporary file is complete and flushed, just before the rename. A failure
  // stops the write there: `path` keeps its old contents and the temporary file stays.
  std::function<Status()> before_rename;
};
Status write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options);

// Reads a whole file.
Result<std::string> read(const fs::path& path);

// Reads a whole file, trying up to 5 times with pauses of `pause` between, since another
// process may be half-way through replacing it. "Not found" is returned at once.
Result<std::string> read_with_retry(const fs::path& path,
                                    std::chrono::milliseconds pause = std::chrono::milliseconds(150));

// Moves a file that failed to read out of the way, to `wanted` or, when that exists (even as
// a dangling link), to the first free of `wanted`.2 ... `wanted`.10. Returns where it went.
Result<fs::path> set_aside(const fs::path& broken, const fs::path& wanted);

// Makes `folder` (and missing parents) and checks that it is a real folder, not a link, owned
// by this user and open to no one else (mode 0700, tightened when it is ours but looser).
// For files that other accounts on this computer must neither read nor swap out.
Status ensure_private_folder(const fs::path& folder);

// Creates `path` afresh (never follows a link, never reuses an existing file) with mode 0600
// and writes the bytes. A failed write removes the half-written file.
Status write_private_new(const fs::path& path, std::string_view bytes);

// The steps of write_atomic, for tests that interrupt a save at each of them.
enum class WriteStep { Create, Write, Sync, Rename, SyncFolder };

namespace testing {
// While set, write_atomic on this thread fails at the first step for which it returns true,
// as if the process had died there (the temporary file is left behind, as a crash would).
void set_write_fault(std::function<bool(WriteStep)> fault);
}  // namespace testing

}  // namespace marrowvane_core::files
