// A fresh folder under the temporary folder, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace marrowvane_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // A file the program's own detached threads write or remove while the folder goes (an arriving
  // file's writer, a history save) makes one pass fail on a folder no longer empty: look again
  // for a while rather than leave the folder behind.
  ~TempDir() {
    if (path_.empty()) return;
    for (int tries = 0; tries < 200; ++tries) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!std::filesystem::exists(path_, ec) && !ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace marrowvane_test
