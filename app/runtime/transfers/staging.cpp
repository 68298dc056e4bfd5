/*
 * Places received files and folders into the received-files folder and keeps the staging folder
 * bounded. save_file opens the target folder, following a link there, and walks the peer-named
 * folders with openat and O_NOFOLLOW. It then reserves a free numbered name with O_EXCL and
 * renames or copies the staged file onto it. save_folder reserves a name the same way for an empty
 * folder. new_folder makes uniquely named "t" sub-folders, which tidy later measures with
 * tree_size and removes by age and total size.
 */
#include "app/runtime/transfers/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/transfer/elsewhere.h"
#include "core/utf8.h"

namespace marrowvane::staging {

namespace mc = marrowvane_core;
using mc::Error;
using mc::Result;

namespace {

// Makes the folder and its missing parents; gives the folders that were missing, outermost last.
Result<std::vector<fs::path>> make_folder(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st {};
  // Walks upward while stat fails, collecting each missing path innermost first. For example,
  // "/a/b/c" with only "/a" present gives ["/a/b/c", "/a/b"]. The walk stops at an empty path or a
  // root that is its own parent.
  for (fs::path at = folder; !at.empty() && ::stat(at.c_str(), &st) != 0;) {
    missing.push_back(at);
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  std::error_code ec;
  // The list is taken before making the folders, so it holds only what was missing.
  fs::create_directories(folder, ec);
  if (ec) return mc::fail(Error::from_code(ec).context(fmt::format("creating {}", folder.string())));
  return missing;
}

// An open folder, closed when it goes.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  // A moved-from Dir holds -1, so its destructor closes nothing.
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    // The swap hands the old descriptor to `o`, which closes it when it goes.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder received files go to, making it and its missing parents first. It is the
// user's choice (or a folder of this program), so a link there is followed: a Downloads folder
// that lives on another disk is common.
Result<Dir> open_folder(const fs::path& folder, bool mark_made) {
  auto made = make_folder(folder);
  if (!made) return mc::fail(std::move(made.error()));
  // Only folders that were missing get marked; folders that already existed are left unmarked.
  if (mark_made)
    for (const auto& fresh : *made) mc::transfer::elsewhere::mark_from_elsewhere(fresh);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return mc::fail(Error::from_errno(errno).context(fmt::format("creating {}", folder.string())));
  return Dir(fd);
}

// Goes down folders named by a peer, inside `dir`: each is made when missing (and marked) and
// opened where it is, never through a link, so nothing a peer names can lead out of the folder.
Result<Dir> open_below(Dir dir, fs::path& at, const std::vector<std::string>& below) {
  for (const auto& name : below) {
    // `at` is extended before the check so errors name the offending path; on success it ends as
    // the path of the innermost folder.
    at /= name;
    // Rejects any name that would not step exactly one level down: empty, ".", "..", or containing
    // a slash.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return mc::failf("creating {}: not a folder name", at.string());
    // EEXIST counts as present. openat then fails on a link (O_NOFOLLOW) or on a non-folder
    // (O_DIRECTORY).
    const bool made = ::mkdirat(dir.fd(), name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return mc::fail(Error::from_errno(errno).context(fmt::format("creating {}", at.string())));
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return mc::fail(Error::from_errno(errno).context(fmt::format("creating {}", at.string())));
    if (made) mc::transfer::elsewhere::mark_from_elsewhere(at);
    // Assigning swaps the new descriptor in; the temporary closes the parent at the end of the
    // statement, so only one folder stays open at a time.
    dir = Dir(fd);
  }
  return dir;
}

// Copies the received file's bytes and permission bits into the open reserved file, so a copy
// is no more open than what arrived.
mc::Status copy_into(const fs::path& from, int to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return mc::fail(Error::from_errno(errno));
  struct stat meta {};
  // Bits beyond 0777, such as setuid, are dropped. If fstat fails, the file keeps the mode it was
  // created with.
  if (::fstat(in, &meta) == 0) ::fchmod(to, meta.st_mode & 0777);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Reads in 64 KiB blocks, retrying reads interrupted by a signal.
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(in);
      return mc::fail(Error::from_errno(err));
    }
    if (n == 0) break;
    // Loops over short writes. A write of 0 is treated as EIO so the loop cannot spin.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = w < 0 ? errno : EIO;
        ::close(in);
        return mc::fail(Error::from_errno(err));
      }
      done += w;
    }
  }
  ::close(in);
  // `to` stays open; the caller owns it.
  return {};
}

}  // namespace

Result<fs::path> save_file(const fs::path& folder, const std::vector<std::string>& below, const std::string& name,
                           const fs::path& received, bool keep_source) {
  auto opened = open_folder(folder, true);
  if (!opened) return mc::fail(std::move(opened.error()));
  fs::path at = folder;
  // The open folder is moved in; `at` comes back as the path of the innermost folder.
  auto inner = open_below(std::move(*opened), at, below);
  if (!inner) return mc::fail(std::move(inner.error()));
  const int dir = inner->fd();
  const std::string safe = mc::files::safe_name(name);
  // Names are taken inside the open folder itself; a link at a name is passed over, never followed.
  int fd = -1;
  fs::path reserved;
  std::string reserved_name;
  // Tries numbered names 1 to kNamesTried. O_EXCL fails with EEXIST on any existing entry, a link
  // included, so nothing is replaced. Any other error ends the save at once.
  for (int n = 1; n <= kNamesTried && fd < 0; ++n) {
    reserved_name = mc::files::numbered_name(safe, n, true);
    reserved = at / reserved_name;
    fd = ::openat(dir, reserved_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST)
      return mc::fail(Error::from_errno(errno).context(fmt::format("creating {}", reserved.string())));
  }
  if (fd < 0) return mc::failf("{} already holds {} files called {}", at.string(), kNamesTried, safe);
  // Closes the reserved file on every return below.
  const Dir file(fd);
  bool moved = false;
  if (!keep_source) {
    mc::transfer::elsewhere::mark_from_elsewhere(received);
    // The rename replaces the empty reserved file in one step. If it fails, for example across
    // file systems, the bytes are copied instead.
    moved = ::renameat(AT_FDCWD, received.c_str(), dir, reserved_name.c_str()) == 0;
  }
  if (!moved) {
    if (auto copied = copy_into(received, fd); !copied) {
      ::unlinkat(dir, reserved_name.c_str(), 0);
      return mc::fail(std::move(copied.error()).context(fmt::format("saving {}", reserved.string())));
    }
    mc::transfer::elsewhere::mark_from_elsewhere(reserved);
    // The source goes only after a successful copy.
    if (!keep_source) ::unlink(received.c_str());
  }
  return reserved;
}

Result<fs::path> save_file(const fs::path& folder, const std::string& name, const fs::path& received, bool keep_source) {
  return save_file(folder, {}, name, received, keep_source);
}

Result<fs::path> save_folder(const fs::path& folder, const std::string& name) {
  // Folders made on the way to `folder` stay unmarked; only the new folder is marked.
  auto opened = open_folder(folder, false);
  if (!opened) return mc::fail(std::move(opened.error()));
  const std::string safe = mc::files::safe_name(name);
  for (int n = 1; n <= kNamesTried; ++n) {
    const std::string tried = mc::files::numbered_name(safe, n, false);
    const fs::path path = folder / tried;
    // mkdirat fails with EEXIST on any existing entry, so nothing present is reused.
    if (::mkdirat(opened->fd(), tried.c_str(), 0777) == 0) {
      mc::transfer::elsewhere::mark_from_elsewhere(path);
      return path;
    }
    if (errno != EEXIST) return mc::fail(Error::from_errno(errno).context(fmt::format("creating {}", path.string())));
  }
  return mc::failf("{} already holds {} folders called {}", folder.string(), kNamesTried, safe);
}

namespace {

constexpr std::string_view kStagingTarget = "marrowvane::staging";
constexpr std::string_view kUnsaved = ".unsaved";

// One staging sub-folder as tidy sees it, with the bytes of its regular files.
struct Staged {
  fs::path path;
  uint64_t size = 0;
  // Milliseconds since 1970.
  int64_t modified_ms = 0;
};

}  // namespace

// Compares whole components, so "/s/t1" is not within "/s/t10". A `folder` with more components
// than `inner` gives false. No normalisation is done.
bool within(const fs::path& inner, const fs::path& folder) {
  auto i = inner.begin();
  for (const auto& part : folder) {
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

mc::Result<fs::path> new_folder(Staging& staging) {
  const uint64_t ms = mc::clock::wall_ms();
  // The counter keeps names distinct across threads within the same millisecond, as in "t5000-0"
  // and "t5000-1".
  const uint64_t n = staging.next.fetch_add(1);
  const fs::path path = staging.dir / fmt::format("t{}-{}", ms, n);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return mc::fail(Error::from_code(ec).context(fmt::format("creating {}", path.string())));
  return path;
}

uint64_t tree_size(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  // An iteration error ends the walk; what was counted so far is returned.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat means links add nothing and are not entered; entries that are neither files nor
    // folders are skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    else if (S_ISDIR(st.st_mode)) total += tree_size(it->path());
  }
  return total;
}

void tidy(const Staging& staging, const std::vector<fs::path>& keep) {
  std::error_code ec;
  fs::directory_iterator it(staging.dir, ec);
  if (ec) return;
  std::vector<Staged> folders;
  std::vector<fs::path> markers;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only valid UTF-8 names starting with "t" are looked at, so "partial" is passed over.
    if (!mc::utf8::is_valid(name) || !name.starts_with("t")) continue;
    const fs::path path = staging.dir / name;
    struct stat st {};
    // stat, which follows links, decides whether the entry is a folder; lstat then gives the time
    // of the entry itself.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      struct stat own {};
      if (::lstat(path.c_str(), &own) != 0) continue;
      const int64_t ms = int64_t{own.st_mtim.tv_sec} * 1000 + own.st_mtim.tv_nsec / 1'000'000;
      folders.push_back(Staged{path, tree_size(path), ms});
    } else if (name.size() >= kUnsaved.size() + 1 && name.ends_with(kUnsaved)) {
      markers.push_back(staging.dir / name.substr(0, name.size() - kUnsaved.size()));
    }
  }
  // Newest first; ties keep the order the folders were listed in.
  std::stable_sort(folders.begin(), folders.end(),
                   [](const Staged& a, const Staged& b) { return a.modified_ms > b.modified_ms; });
  const auto now = static_cast<int64_t>(mc::clock::wall_ms());
  // Age is known only for times not in the future.
  auto older_than_a_day = [&](const Staged& f) { return f.modified_ms <= now && now - f.modified_ms > kStagingAgeMs; };
  uint64_t total = 0;
  std::vector<const Staged*> candidates;
  for (const auto& f : folders) {
    const bool in_use = std::any_of(keep.begin(), keep.end(), [&](const fs::path& k) { return within(k, f.path); });
    // `within` both ways means the marker names exactly this folder.
    const bool unsaved = std::any_of(markers.begin(), markers.end(), [&](const fs::path& m) { return within(m, f.path) && within(f.path, m); });
    // Kept folders count towards the total first, so any room needed comes out of the candidates.
    // The sum saturates rather than wrapping.
    if (in_use || (unsaved && !older_than_a_day(f))) {
      total = total > UINT64_MAX - f.size ? UINT64_MAX : total + f.size;
      continue;
    }
    candidates.push_back(&f);
  }
  // Candidates are taken newest first. For example, with 700 MiB kept and candidates of 200, 200
  // and 100 MiB: 900 stays, 1100 passes 1 GiB so that folder goes and the total returns to 900,
  // then 1000 stays.
  for (const Staged* f : candidates) {
    total = total > UINT64_MAX - f->size ? UINT64_MAX : total + f->size;
    if (total <= kStagingLimit && !older_than_a_day(*f)) continue;
    std::error_code rm;
    fs::remove_all(f->path, rm);
    if (rm) mc::log::debug(kStagingTarget, "could not remove {}: {}", f->path.string(), rm.message());
    total = total > f->size ? total - f->size : 0;
  }
  // Runs after the removals, so markers of folders just removed go too.
  for (const auto& marker : markers) {
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0) {
      std::error_code rm;
      fs::remove(fs::path(marker.string() + std::string(kUnsaved)), rm);
    }
  }
}

}  // namespace marrowvane::staging
