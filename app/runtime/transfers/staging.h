// Putting received files and folders in their final place: under a safe name that nothing holds
// yet there ("report (2).pdf" when "report.pdf" is taken, up to 1,000 names), never replacing
// anything, and marked as from another computer. Both block on the file system: call them from
// the writer thread or the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace marrowvane::staging {

namespace fs = std::filesystem;

// The staging folder of one run: "partial" for files still arriving, one "t{ms}-{n}" sub-folder
// per offer for its finished files, and ".unsaved" markers beside sub-folders whose files could
// not be saved. Kept under 1 GiB; sub-folders older than a day go unless in use.
struct Staging {
  explicit Staging(fs::path folder) : dir(std::move(folder)) {}
  fs::path dir;
  std::atomic<uint64_t> next{0};
};

inline constexpr uint64_t kStagingLimit = uint64_t{1} << 30;
inline constexpr int64_t kStagingAgeMs = 86'400'000;

// A new, empty sub-folder (the staging folder is made too). Any thread.
marrowvane_core::Result<fs::path> new_folder(Staging& staging);
// Removes sub-folders older than a day or beyond the 1 GiB, newest kept first, never one that a
// path of `keep` lies in, nor one marked unsaved within the last day; drops markers of folders
// gone. Blocks on the file system.
void tidy(const Staging& staging, const std::vector<fs::path>& keep);
// Whether `inner` is `folder` or lies inside it, component by component.
bool within(const fs::path& inner, const fs::path& folder);
// Bytes of the regular files below a folder; links are not followed.
uint64_t tree_size(const fs::path& folder);

inline constexpr int kNamesTried = 1000;

// Moves (or, with `keep_source`, copies) `received` into `folder` under the first free form of
// `name`; gives where it now lies. `folder` is where received files go (the user's folder, or
// one of this program's): a link there is followed, and it is made when missing. The folders of
// `below` come from a peer's names: each is made or opened inside the one before, and one that
// is a link (or not a folder) fails the save. Folders made on the way are marked too.
marrowvane_core::Result<fs::path> save_file(const fs::path& folder, const std::vector<std::string>& below,
                                            const std::string& name, const fs::path& received, bool keep_source);
marrowvane_core::Result<fs::path> save_file(const fs::path& folder, const std::string& name, const fs::path& received,
                                            bool keep_source);
// Makes a new empty folder in `folder` (followed when a link) under the first free form of `name`.
marrowvane_core::Result<fs::path> save_folder(const fs::path& folder, const std::string& name);

}  // namespace marrowvane::staging
