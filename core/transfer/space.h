// Where arriving files are written before they are complete: the folder of partial files, with
// names no two callers share, emptied when the program starts; and the free space of a volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"

namespace marrowvane_core::transfer {

namespace fs = std::filesystem;

class PartialFiles {
 public:
  explicit PartialFiles(fs::path folder, uint64_t counter = 0) : folder_(std::move(folder)), counter_(counter) {}

  // A fresh name "{wall ms}-{counter}.part" in the folder, made (with its parents) first. Any
  // thread may call it. Fails only when the folder cannot be made.
  Result<fs::path> next();
  // Deletes every regular file in the folder, whatever its name; folders stay. Partial files
  // never carry over from one run to the next. Call before any transfer starts.
  void clear() const;
  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  std::atomic<uint64_t> counter_;
};

namespace space {
// Bytes free to this user on the volume of `path`, or of its nearest existing ancestor; nothing
// when no ancestor can be asked.
std::optional<uint64_t> free_space(const fs::path& path);
}  // namespace space

}  // namespace marrowvane_core::transfer
