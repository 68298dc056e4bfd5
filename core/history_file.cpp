// history.json on disk: read at start (a broken file set aside, an unreadable one never
// written over), peeked at for the report, and saved atomically, newest copy last.
#include <map>
#include <mutex>
#include <set>

#include "core/files.h"
#include "core/history.h"
#include "core/log.h"

namespace marrowvane_core::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "marrowvane_core::history";

// Both records below are never destroyed: a save on a blocking lane may still be running while
// the process ends and its statics are torn down.

// History files this process could not read at start: they are never written over.
std::mutex unread_lock;
std::set<fs::path>& UNREAD_AT_START = *new std::set<fs::path>;

// Per history file, the copy number last written there. Its mutex is held for a whole save, so
// saves run one at a time; lock order: this, then unread_lock.
std::mutex last_written_lock;
std::map<fs::path, uint64_t>& LAST_WRITTEN = *new std::map<fs::path, uint64_t>;

void mark_unread(const fs::path& path) {
  std::lock_guard lock(unread_lock);
  UNREAD_AT_START.insert(path);
}

}  // namespace

Log Log::load(const fs::path& folder) {
  const fs::path path = folder / kFileName;
  auto text = files::read_with_retry(path);
  if (!text) {
    if (text.error().kind() != ErrorKind::NotFound) {
      log::error(kTarget, "the connection history could not be read ({}); leaving it untouched for this run",
                 text.error());
      mark_unread(path);
    }
    return Log{};
  }
  auto read = deserialize(*text);
  if (read) return std::move(*read);
  auto aside = files::set_aside(path, folder / kBrokenName);
  if (aside) {
    log::warn(kTarget, "the connection history would not read ({}); starting it again", read.error());
  } else {
    log::error(kTarget,
               "the connection history would not read ({}) and could not be moved aside ({}); leaving it untouched "
               "for this run",
               read.error(), aside.error());
    mark_unread(path);
  }
  return Log{};
}

Log Log::peek(const fs::path& folder) {
  auto text = files::read(folder / kFileName);
  if (!text) return Log{};
  auto read = deserialize(*text);
  return read ? std::move(*read) : Log{};
}

Result<fs::path> Log::save(const fs::path& folder) const {
  const fs::path path = folder / kFileName;
  std::lock_guard saving(last_written_lock);
  {
    std::lock_guard lock(unread_lock);
    if (UNREAD_AT_START.contains(path))
      return fail(fmt::format("{} could not be read at start, and is not written over", path.string()));
  }
  if (copy != 0) {
    auto last = LAST_WRITTEN.find(path);
    if (last != LAST_WRITTEN.end() && last->second > copy) return path;
  }
  // The history tells who this computer met and when: the owner's alone.
  if (auto written = files::write_atomic(path, serialize(*this), mode_t{0600}); !written)
    return tl::unexpected(std::move(written.error()));
  if (copy != 0) LAST_WRITTEN[path] = copy;
  return path;
}

}  // namespace marrowvane_core::history
