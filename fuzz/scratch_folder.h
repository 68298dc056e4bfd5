// A folder of the fuzz run's own for a target that writes files, removed at exit. It is made in
// memory (/dev/shm) where there is such a place: a target that saves a file at every input
// otherwise waits for the disk at every input.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace marrowvane_fuzz {

inline std::filesystem::path scratch_folder(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string name = (base / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(name.data())) std::abort();
  // Kept on the heap, so the names outlive every static the exit takes down before the removal.
  static auto* made = new std::vector<std::string>;
  made->push_back(name);
  [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
    std::error_code ignored;
    for (const auto& folder : *made) fs::remove_all(folder, ignored);
  });
  return name;
}

}  // namespace marrowvane_fuzz
