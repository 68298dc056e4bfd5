// Whether other processes have done all they were given: a window that still has input, a View or
// a frame to draw has a thread running or waiting to run, and so has the X server that still holds
// its events or its reply. A test that reads what a window drew waits for this, not for a time
// that a loaded machine may exceed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace marrowvane_test {

// The whole text of a small /proc file; empty when it is gone.
inline std::string proc_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return text;
}

// Whether every thread of the process sleeps ("S"): none runs, waits to run or waits on a disk.
// A process that is gone counts as asleep.
inline bool asleep(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return true;
  bool all = true;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string stat = proc_text(tasks + "/" + entry->d_name + "/stat");
    // "tid (name) state ...": the name may hold anything, the last ')' ends it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state != 'S' && state != 'I' && state != 'Z' && state != 'X') {
      all = false;
      break;
    }
  }
  ::closedir(dir);
  return all;
}

// The time the process's first thread (a window's drawing thread) has spent on a processor, in
// nanoseconds: it grows with each frame drawn.
inline uint64_t main_thread_ran(pid_t pid) {
  const std::string text = proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// Waits until all the processes are found asleep at a few looks in a row; false when that did not
// happen within the limit.
inline bool settle(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  constexpr int kLooks = 3;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int calm = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (pid_t pid : pids) all = all && asleep(pid);
    calm = all ? calm + 1 : 0;
    if (calm == kLooks) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace marrowvane_test
