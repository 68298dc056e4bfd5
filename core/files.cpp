#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace marrowvane_core::files {

namespace {

thread_local std::function<bool(WriteStep)> g_fault;

bool faulted(WriteStep step) { return g_fault && g_fault(step); }

Error io_error(std::string_view what, const fs::path& path, int err) {
  return Error::from_errno(err).context(fmt::format("could not {} {}", what, path.string()));
}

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

Status write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
  const std::optional<mode_t>& mode = options.mode;
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("could not create the folder {}", folder.string())));

  const bool fixed_temp = !options.temp.empty();
  fs::path tmp = fixed_temp ? options.temp
                            : folder / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(),
                                                   g_counter.fetch_add(1));
  if (faulted(WriteStep::Create)) return fail(io_error("create", tmp, EIO));
  // A fixed temporary name may be left over from a crash, so it is truncated rather than refused.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fixed_temp ? O_TRUNC : O_EXCL);
  int fd = ::open(tmp.c_str(), flags, mode.value_or(0644));
  if (fd < 0) return fail(io_error("create", tmp, errno));
  if (mode) ::fchmod(fd, *mode);  // the umask must not widen or narrow a secret's mode

  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (faulted(WriteStep::Write)) {
    // A crash in the middle of writing leaves part of the bytes in the temporary file.
    (void)write_all(fd, bytes.substr(0, bytes.size() / 2));
    ::close(fd);
    return fail(io_error("write", tmp, EIO));
  }
  if (auto s = write_all(fd, bytes); !s) return abandon(s.error().context(fmt::format("could not write {}", tmp.string())));
  if (faulted(WriteStep::Sync)) {
    ::close(fd);
    return fail(io_error("flush", tmp, EIO));
  }
  if (::fsync(fd) != 0) return abandon(io_error("flush", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(io_error("close", tmp, err));
  }
  if (options.before_rename) {
    if (auto s = options.before_rename(); !s) return s;
  }
  if (faulted(WriteStep::Rename)) return fail(io_error("move into place", tmp, EIO));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(io_error("move into place", path, err));
  }
  if (faulted(WriteStep::SyncFolder)) return fail(io_error("flush the folder", folder, EIO));
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is durable only once the folder is flushed; a failure here leaves the new
    // file in place, so it is reported but nothing is undone.
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL) return fail(io_error("flush the folder", folder, err));
  }
  return {};
}

Result<std::string> read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error("read", path, errno));
  std::string out;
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
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_with_retry(const fs::path& path, std::chrono::milliseconds pause) {
  for (int attempt = 0;; ++attempt) {
    auto r = read(path);
    if (r || r.error().kind() == ErrorKind::NotFound || attempt == 4) return r;
    // sleep_for resumes for the time left when a signal interrupts it.
    std::this_thread::sleep_for(pause);
  }
}

Result<fs::path> set_aside(const fs::path& broken, const fs::path& wanted) {
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  fs::path target = wanted;
  if (taken(target)) {
    bool found = false;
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
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("could not create the folder {}", folder.parent_path().string())));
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
  if (::close(fd) != 0 && written) written = fail(Error::from_errno(errno));
  if (!written) {
    ::unlink(path.c_str());
    return fail(std::move(written.error()).context(fmt::format("could not write {}", path.string())));
  }
  return {};
}

}  // namespace marrowvane_core::files
