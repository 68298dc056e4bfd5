// Reads what a test logged: the records go to a log file of the test's own while it lives.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "core/log.h"

namespace marrowvane_test {

// Points the core log at a fresh temporary folder for as long as the capture lives, and reads the
// log file there back as text. The constructor clears any leftover folder before opening the log,
// and the destructor closes the log before deleting the folder. `has` and `count` reread the whole
// file on each call.
class LogCapture {
 public:
  LogCapture() {
    static int n = 0;
    // The process id and a per-process counter keep the folders of concurrent test processes and
    // of successive captures apart.
    dir_ = std::filesystem::temp_directory_path() / ("log-capture-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::remove_all(dir_);
    marrowvane_core::log::open_log_file(dir_);
  }
  ~LogCapture() {
    marrowvane_core::log::close_log_file();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string text() const {
    std::ifstream in(dir_ / std::string(marrowvane_core::log::kLogFileName));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }
  size_t count(std::string_view needle) const {
    const auto t = text();
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" in
    // "aaa" counts 2.
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace marrowvane_test
