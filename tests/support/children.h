// The processes a test starts (buses, X servers, keyrings, relays, copies of the program) end with
// the test program however it ends, and none is left when it ends: a daemon left running holds its
// network namespace and piles up run after run.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace marrowvane_test {

// Called first in a forked child, before it execs: the kernel kills it when the test program's
// thread that forked it ends, however that ends (a crash, std::_Exit, a time-out's SIGKILL), where
// a destructor that stops it never runs. A parent gone before the call ends it at once.
inline void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// The argument vector for execvp, made before the fork: a child of a threaded test program may
// not allocate until it execs, as another thread may have held the allocator's lock.
inline std::vector<char*> exec_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Ends a child the test started (SIGTERM, so it tidies up) and waits for it; `pid` is cleared.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

struct Process {
  pid_t pid = 0;
  std::string name;
};

// What /proc says of a process: its command name, whether it runs (exists and is not a zombie)
// and its parent.
struct ProcessState {
  std::string name;
  bool running = false;
  pid_t parent = 0;
};
inline ProcessState process_status(pid_t pid) {
  // Read with plain calls: a process that ends while it is read fails the read with ESRCH, which
  // a stream would throw as an exception out of the test program's end.
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) return {};
  ProcessState s;
  s.name = text.substr(open + 1, close - open - 1);
  s.running = text[close + 2] != 'Z';
  s.parent = static_cast<pid_t>(std::atol(text.c_str() + close + 3));
  return s;
}

// This process's children that still run.
inline std::vector<Process> running_children() {
  std::vector<Process> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    auto status = process_status(pid);
    if (status.running && status.parent == self) out.push_back({pid, std::move(status.name)});
  }
  ::closedir(proc);
  return out;
}

// The processes that run in a network namespace made with `ip netns add`.
inline std::vector<Process> namespace_processes(const std::string& netns) {
  std::vector<Process> out;
  FILE* pids = ::popen(("ip netns pids " + netns + " 2>/dev/null").c_str(), "r");
  if (!pids) return out;
  long pid = 0;
  while (std::fscanf(pids, "%ld", &pid) == 1) {
    auto status = process_status(static_cast<pid_t>(pid));
    if (status.running) out.push_back({static_cast<pid_t>(pid), std::move(status.name)});
  }
  ::pclose(pids);
  return out;
}

inline std::string describe(const std::vector<Process>& processes) {
  std::ostringstream text;
  for (const auto& p : processes) text << (text.tellp() > 0 ? ", " : "") << p.name << " (" << p.pid << ")";
  return text.str();
}

// The resident memory of a process, in bytes; 0 once it is gone.
inline uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace marrowvane_test
