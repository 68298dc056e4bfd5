/*
 * Writes, reads, locks and tidies files with POSIX calls. write_atomic_steps takes a save through
 * Create, Write, Sync, an optional caller hook, Rename and SyncFolder, and reports the step where
 * it stopped; write_atomic turns that step into a message. A thread-local test hook can stop a
 * write at Create, Write, Sync, Rename or SyncFolder without cleaning up, as a crash would.
 * Temporary names share one prefix per target and carry the writer's process id, which lets
 * remove_stale_temps find them and judge whether their writer is gone. read bounds its size and
 * refuses anything but regular files.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace marrowvane_core::files {

namespace {

// thread_local, so a fault set by one test affects only writes on that thread; an empty function
// means no fault.
thread_local std::function<bool(WriteStep)> g_fault;

bool faulted(WriteStep step) { return g_fault && g_fault(step); }

Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error::from_errno(err).context(fmt::format("could not {} {}", what, path.string()));
}

// Loops because write may accept fewer bytes than asked. EINTR is retried; any other error stops
// the loop, leaving the bytes already written in the file. Empty input writes nothing.
Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Shared by all threads; together with the process id, it gives every temporary name made by this
// process a different suffix.
std::atomic<uint64_t> g_counter{0};

}  // namespace

namespace testing {
void set_write_fault(std::function<bool(WriteStep)> fault) { g_fault = std::move(fault); }
}  // namespace testing

Status write_atomic(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  WriteOptions options;
  options.mode = mode;
  return write_atomic(path, bytes, options);
}

namespace {

// Moves the finished temporary file to `path`; without `replace`, only while nothing is there.
int move_into_place(const fs::path& tmp, const fs::path& path, bool replace) {
  if (replace) return ::rename(tmp.c_str(), path.c_str());
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS mean the flag or the call is not supported here; any other failure, EEXIST
  // among them, is returned with errno as it stands.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link is refused just as well where a name is taken.
  if (::link(tmp.c_str(), path.c_str()) != 0) return -1;
  ::unlink(tmp.c_str());
  return 0;
}

// Example: "config.json" gives ".config.json.tmp-", and a full temporary name looks like
// ".config.json.tmp-4242-7".
std::string temp_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

// Opens a new temporary sibling of `path` that no one else has: O_EXCL refuses any name that is
// taken, whether by a file, a folder or a link, and the next name is tried.
int open_temp(const fs::path& folder, const fs::path& path, mode_t mode, fs::path& tmp) {
  const std::string prefix = temp_prefix(path);
  for (int attempt = 0;; ++attempt) {
    tmp = folder / fmt::format("{}{}-{}", prefix, ::getpid(), g_counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Returns -1 with errno EEXIST after 100 taken names; any other open failure returns at once.
    if (fd >= 0 || errno != EEXIST || attempt == 99) return fd;
  }
}

}  // namespace

tl::expected<void, WriteFailure> write_atomic_steps(const fs::path& path, std::string_view bytes,
                                                    const WriteOptions& options) {
  using Failed = tl::unexpected<WriteFailure>;
  const std::optional<mode_t>& mode = options.mode;
  fs::path folder = path.parent_path();
  // A bare name such as "a.json" has an empty parent; "." gives create_directories and the folder
  // flush a real folder to act on.
  if (folder.empty()) folder = ".";
  fs::path tmp;
  // Captures tmp by reference, so a failure reports whichever temporary name was set when it
  // fires: empty before open_temp runs, or the last name tried if open_temp failed.
  auto failed = [&](WriteStep step, Error e) { return Failed(WriteFailure{step, tmp, std::move(e)}); };

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(WriteStep::Create, Error::from_code(ec));
  if (faulted(WriteStep::Create)) {
    // A name is made up so that the failure looks like a failed open, although no file is created.
    tmp = folder / fmt::format("{}{}-{}", temp_prefix(path), ::getpid(), g_counter.fetch_add(1));
    return failed(WriteStep::Create, Error::from_errno(EIO));
  }
  // 0644 is filtered by the umask; when a mode is given, fchmod below sets it exactly.
  int fd = open_temp(folder, path, mode.value_or(0644), tmp);
  if (fd < 0) {
    int err = errno;
    return failed(WriteStep::Create, Error::from_errno(err));
  }
  if (mode) ::fchmod(fd, *mode);  // the umask must not widen or narrow a secret's mode

  // A failed write takes its temporary file with it: the name is this write's alone, and the
  // file may hold a secret.
  auto abandon = [&](WriteStep step, Error e) {
    // fd is -1 once the file has been closed, so a later abandon only unlinks.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failed(step, std::move(e));
  };
  // Fault branches return through failed, not abandon, so the temporary file stays behind as a
  // crash would leave it.
  if (faulted(WriteStep::Write)) {
    // A crash in the middle of writing leaves part of the bytes in the temporary file.
    (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
    ::close(fd);
    return failed(WriteStep::Write, Error::from_errno(EIO));
  }
  if (auto s = write_all(fd, bytes); !s) return abandon(WriteStep::Write, std::move(s.error()));
  if (faulted(WriteStep::Sync)) {
    ::close(fd);
    return failed(WriteStep::Sync, Error::from_errno(EIO));
  }
  // close is still checked without flush, since a delayed write error can surface there.
  if (options.flush && ::fsync(fd) != 0) return abandon(WriteStep::Sync, Error::from_errno(errno));
  int closed = ::close(fd);
  // Marks the descriptor closed so that abandon does not close it a second time.
  fd = -1;
  if (closed != 0) return abandon(WriteStep::Sync, Error::from_errno(errno));
  if (options.before_rename) {
    if (auto s = options.before_rename(); !s) return abandon(WriteStep::BeforeRename, std::move(s.error()));
  }
  if (faulted(WriteStep::Rename)) return failed(WriteStep::Rename, Error::from_errno(EIO));
  // With replace false and a name already taken, this fails with EEXIST and the temporary file is
  // removed.
  if (move_into_place(tmp, path, options.replace) != 0) return abandon(WriteStep::Rename, Error::from_errno(errno));
  // Without flush the folder is not synced either: the new file is in place but may not survive a
  // power loss.
  if (!options.flush) return {};
  if (faulted(WriteStep::SyncFolder)) return failed(WriteStep::SyncFolder, Error::from_errno(EIO));
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // When the folder cannot be opened, the flush is skipped and the write counts as done.
  if (dfd >= 0) {
    // The rename is durable only once the folder is flushed; a failure here leaves the new
    // file in place, so it is reported but nothing is undone.
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    // EINVAL means the file system cannot flush a folder; that is taken as success.
    if (rc != 0 && err != EINVAL) return failed(WriteStep::SyncFolder, Error::from_errno(err));
  }
  return {};
}

Status write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  auto r = write_atomic_steps(path, bytes, options);
  if (r) return {};
  WriteFailure& f = r.error();
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  switch (f.step) {
    case WriteStep::Create:
      // An empty temp means create_directories failed before any temporary name was chosen, so the
      // folder is named instead.
      if (f.temp.empty()) return fail(std::move(f.error).context(fmt::format("could not create the folder {}", folder.string())));
      return fail(std::move(f.error).context(fmt::format("could not create {}", f.temp.string())));
    case WriteStep::Write:
      return fail(std::move(f.error).context(fmt::format("could not write {}", f.temp.string())));
    case WriteStep::Sync:
      return fail(std::move(f.error).context(fmt::format("could not flush {}", f.temp.string())));
    case WriteStep::BeforeRename:
      // The caller's hook error passes through with no words added.
      return fail(std::move(f.error));
    case WriteStep::Rename:
      return fail(std::move(f.error).context(fmt::format("could not move into place {}", path.string())));
    case WriteStep::SyncFolder:
      return fail(std::move(f.error).context(fmt::format("could not flush the folder {}", folder.string())));
  }
  // Reached only for a step value outside the enum.
  return fail(std::move(f.error));
}

mode_t current_umask() {
  constexpr mode_t kUsual = 022;
  // Reads the Umask line of /proc/self/status; calling umask() would change the mask in order to
  // read it.
  auto status = read("/proc/self/status");
  if (!status) return kUsual;
  const std::string_view text = *status;
  const size_t at = text.find("\nUmask:");
  if (at == std::string_view::npos) return kUsual;
  size_t digits = text.find_first_not_of(" \t", at + 8);
  if (digits == std::string_view::npos) return kUsual;
  const size_t end = text.find('\n', digits);
  // end is npos when the Umask line is last and has no newline; the rest of the text is then
  // taken.
  const std::string_view number = text.substr(digits, end == std::string_view::npos ? text.npos : end - digits);
  unsigned value = 0;
  // Base 8: "0022" gives 022. Trailing text, no digits, or a value above 0777 falls back to 022.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 8);
  if (ec != std::errc() || ptr != number.data() + number.size() || value > 0777) return kUsual;
  return static_cast<mode_t>(value);
}

size_t remove_stale_temps(const fs::path& path) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    long pid = 0;
    // Example: for ".a.json.tmp-4242-7" the rest is "4242-7", and from_chars reads 4242, stopping
    // at "-".
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Names with no leading positive number after the prefix were not made by write_atomic_steps,
    // so they are skipped.
    if (err != std::errc() || end == rest.data() || pid <= 0) continue;
    struct stat st {};
    // lstat judges a link itself rather than its target; folders are never removed.
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Signal 0 only checks whether the process exists. Only ESRCH counts as gone; EPERM means it
    // exists under another account.
    const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    const auto age = now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    // A file whose writer still runs and that is younger than an hour may be a write in progress,
    // so it is kept.
    if (!gone && age < std::chrono::hours(1)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> read(const fs::path& path) { return read(path, kMaxReadBytes); }

Result<std::string> read(const fs::path& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(io_error("read", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(io_error("read", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()), ErrorKind::InvalidData);
  }
  auto too_large = [&] {
    ::close(fd);
    return fail(fmt::format("{} is larger than {} bytes", path.string(), max_bytes), ErrorKind::InvalidData);
  };
  // st_size alone cannot be trusted: the file may grow after fstat, so the bound is checked again
  // while reading below.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  // Only a hint; st_size has already been checked against max_bytes.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(io_error("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FolderLock> FolderLock::take(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("lock", folder, errno));
  // flock blocks until the lock is free; a signal interrupts the wait, and the wait is then
  // resumed.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail(io_error("lock", folder, err));
  }
  // The descriptor now belongs to the FolderLock, and the lock lasts as long as it does.
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

Result<std::string> read_with_retry(const fs::path& path, std::chrono::milliseconds pause) {
  for (int attempt = 0;; ++attempt) {
    auto r = read(path);
    // Stops on success, on NotFound, or after the fifth try (attempt 4), returning that try's
    // error. Other kinds, such as InvalidData, are retried.
    if (r || r.error().kind() == ErrorKind::NotFound || attempt == 4) return r;
    // sleep_for resumes for the time left when a signal interrupts it.
    std::this_thread::sleep_for(pause);
  }
}

Status make_folders(const fs::path& folder, std::vector<fs::path>& made) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up from folder, collecting missing paths innermost first, and stops at the first path
  // where anything exists, even a file or a dangling link. Example: with /a present, /a/b/c gives
  // [/a/b/c, /a/b], made in reverse order.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
    missing.push_back(at);
    // The root is its own parent; without this check the loop would never end there.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made.push_back(*it);
      continue;
    }
    // Made by someone else in the meantime: theirs, and not taken away with ours.
    if (errno != EEXIST) return fail(io_error("create the folder", *it, errno));
  }
  // Catches a path that exists but is not a folder: if folder itself is a file, the walk stops at
  // once, nothing is made, and this check fails with ENOTDIR.
  if (!fs::is_directory(folder, ec)) return fail(io_error("create the folder", folder, ENOTDIR));
  return {};
}

void remove_made_folders(const std::vector<fs::path>& made) {
  // rmdir fails on a folder that is not empty, and the failure is ignored, so that folder and
  // every folder above it stay.
  for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
}

Result<fs::path> set_aside(const fs::path& broken, const fs::path& wanted) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  fs::path target = wanted;
  if (taken(target)) {
    bool found = false;
    // Example: with "x.bad" and "x.bad.2" taken, the file goes to "x.bad.3".
    for (int i = 2; i <= 10; ++i) {
      fs::path candidate = wanted;
      candidate += fmt::format(".{}", i);
      if (!taken(candidate)) {
        target = candidate;
        found = true;
        break;
      }
    }
    if (!found) return fail(fmt::format("{} copies set aside already", 10), ErrorKind::AlreadyExists);
  }
  if (::rename(broken.c_str(), target.c_str()) != 0)
    return fail(io_error(fmt::format("move {} to", broken.string()), target, errno));
  return target;
}

Status ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  // ec is set only when create_directories ran, so a bare name skips the check below.
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("could not create the folder {}", folder.parent_path().string())));
  // EEXIST is accepted because the open and fstat below check what is actually there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(io_error("create the folder", folder, errno));
  // O_NOFOLLOW|O_DIRECTORY: a link planted in the folder's place is refused, not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(io_error("open the folder", folder, errno));
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(io_error("look at the folder", folder, errno));
  } else if (st.st_uid != ::geteuid()) {
    result = failf("the folder {} belongs to another account", folder.string());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result = fail(io_error("make private the folder", folder, errno));
  }
  ::close(fd);
  return result;
}

Status write_private_new(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error("create", path, errno));
  Status written = write_all(fd, bytes);
  // A close failure counts only when the write succeeded, so the first error is the one kept.
  if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
  if (!written) {
    ::unlink(path.c_str());
    return fail(std::move(written.error()).context(fmt::format("could not write {}", path.string())));
  }
  return {};
}

}  // namespace marrowvane_core::files
