/*
 * Names partial files and empties their folder, and measures a volume's free space. next() makes
 * the folder on each call and pairs wall-clock milliseconds with an atomic counter.
 */
#include "core/transfer/space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"

namespace marrowvane_core::transfer {

namespace {
constexpr std::string_view kTarget = "marrowvane_core::transfer";
}

Result<fs::path> PartialFiles::next() {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return fail(Error::from_code(ec));
  const uint64_t ms = clock::wall_ms();
  // Atomic, so two calls in the same millisecond still get different names.
  const uint64_t n = counter_.fetch_add(1);
  return folder_ / fmt::format("{}-{}.part", ms, n);
}

void PartialFiles::clear() const {
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = folder_ / it->path().filename();
    std::error_code stat_ec;
    const auto st = fs::status(path, stat_ec);
    if (stat_ec || !fs::is_regular_file(st)) continue;
    std::error_code rm_ec;
    if (!fs::remove(path, rm_ec) && rm_ec)
      log::debug(kTarget, "could not remove {}: {}", path.string(), rm_ec.message());
  }
}

namespace space {

std::optional<uint64_t> free_space(const fs::path& path) {
  fs::path at = path;
  struct stat st {};
  // Walks up until stat succeeds: with /a/b/c missing and /a present, /a's volume is measured;
  // reaching the root or an empty parent gives nothing.
  while (::stat(at.c_str(), &st) != 0) {
    if (!at.has_relative_path() && at.has_root_path()) return std::nullopt;
    fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return std::nullopt;
    at = std::move(parent);
  }
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) return std::nullopt;
  // Multiplied in 128 bits so the product cannot overflow, then capped at the largest uint64_t.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  if (bytes > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

}  // namespace space
}  // namespace marrowvane_core::transfer
