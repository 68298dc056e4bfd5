// Stored files: atomic writes, setting aside a file that failed to read, reading with retries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::files {

namespace fs = std::filesystem;

// Writes the bytes to a temporary sibling, flushes it to disk, renames it over `path` and
// flushes the folder, so that a crash leaves either the old file or the new one, never a mix.
// Creates missing parent folders. `mode` applies to a new file (0644 when not given).
Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);

// The steps of write_atomic, for tests that interrupt a save at each of them and for callers
// whose failure texts name the step. BeforeRename is the caller's own step (never faulted).
enum class WriteStep { Create, Write, Sync, BeforeRename, Rename, SyncFolder };

struct WriteOptions {
  std::optional<mode_t> mode;
  // False for a note that matters only while this process runs (what holds a lock): the file is
  // still replaced whole, but not flushed to disk, which can take hundreds of milliseconds on a
  // busy disk.
  bool flush = true;
  // Runs once the temporary file is complete and flushed, just before the rename. A failure
  // stops the write there: `path` keeps its old contents and the temporary file is removed.
  std::function<Status()> before_rename;
  // False for a name that must never take another file's place: when something is at `path`
  // by the time of the rename, the write fails at WriteStep::Rename with EEXIST and the
  // temporary file is removed.
  bool replace = true;
};

// Where a write stopped: the step, the temporary file it used (empty before one was made) and
// the system's failure with no text of ours added.
struct WriteFailure {
  WriteStep step = WriteStep::Create;
  fs::path temp;
  Error error;
};

// write_atomic for callers that name each step in their own words. Every write makes its own
// temporary sibling ("." + name + ".tmp-" + process id + "-" + counter) with O_EXCL, so two
// writers never share one, a planted link there is never followed, and a name taken by
// anything (a folder, a crash's leftover) is passed over for the next.
tl::expected<void, WriteFailure> write_atomic_steps(const fs::path& path, std::string_view bytes,
                                                    const WriteOptions& options);
// write_atomic with options; failures read "could not write …" and the like.
Status write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options);

// The process's file-creation mask, read without changing it (umask(2) sets one, for a moment
// for every thread); 022 when it cannot be read.
mode_t current_umask();

// Removes temporary files that writers of `path` left behind when they died: those whose
// process is gone, or that are older than an hour. Returns how many went.
size_t remove_stale_temps(const fs::path& path);

// Files larger than this are refused by read(): far above any settings or key file, and a
// bound on what a link to an endless device can cost.
inline constexpr size_t kMaxReadBytes = 64 * 1024 * 1024;

// Reads a whole regular file of at most kMaxReadBytes.
Result<std::string> read(const fs::path& path);
// Reads a whole regular file of at most `max_bytes`. Anything else (a FIFO, a device, a folder)
// fails with InvalidData at once, without waiting for a writer.
Result<std::string> read(const fs::path& path, size_t max_bytes);

// Reads a whole file as read() does, trying up to 5 times with pauses of `pause` between, since
// another process may be half-way through replacing it. "Not found" is returned at once.
Result<std::string> read_with_retry(const fs::path& path,
                                    std::chrono::milliseconds pause = std::chrono::milliseconds(150));

// Holds an exclusive lock on a folder (flock), so that writers in several processes take turns.
class FolderLock {
 public:
  static Result<FolderLock> take(const fs::path& folder);
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes `folder` and its missing parents (mode 0777 before the file-creation mask) and adds
// to `made` each folder this call made, outermost first, so that a write called off can take
// them away again (remove_made_folders). Stops at the first that cannot be made.
Status make_folders(const fs::path& folder, std::vector<fs::path>& made);
// Removes the folders make_folders made, innermost first, each only while it is empty: what
// someone else put there in the meantime stays, with the folders that hold it.
void remove_made_folders(const std::vector<fs::path>& made);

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

// Names offered by other computers, made safe to create here (files_names.cpp). None of these
// fails: an unusable name becomes "file", an unusable folder path gives fewer components.
//
// A name without path separators, control or invisible characters, trailing dots or blanks and
// device names ("CON", "LPT1", ...), at most 200 bytes of UTF-8, never empty.
std::string safe_name(std::string_view name);
// A name cut to at most `limit` bytes on a character boundary, its extension kept when it fits.
std::string shorten(std::string_view name, size_t limit);
// An offered folder path ("/" or "\\" between names) as at most 16 safe components, outside in;
// "." and ".." pieces are dropped, never followed.
std::vector<std::string> safe_folder(std::string_view folder);
// Safe names unique within each folder, ignoring case: the second "a.txt" becomes "a (2).txt".
// `folders` holds the components of the items that have a folder; others are at the top.
std::map<uint16_t, std::string> names_in_folders(const std::vector<std::pair<uint16_t, std::string>>& files,
                                                 const std::map<uint16_t, std::vector<std::string>>& folders);
// The extension of a name: from its last "." on, unless that "." is its first or last character.
std::string_view extension(std::string_view name);
// Try n (from 1) of a name that must not clash: the name itself, then "stem (n).ext" for a file
// ("report (2).pdf") and "name (n)" for a folder.
std::string numbered_name(std::string_view name, uint64_t n, bool file);

namespace testing {
// While set, write_atomic on this thread fails at the first step for which it returns true,
// as if the process had died there (the temporary file is left behind, as a crash would).
void set_write_fault(std::function<bool(WriteStep)> fault);
}  // namespace testing

}  // namespace marrowvane_core::files
