// The real program started by a test: its own configuration folder, its output in a file,
// its exit code waited for with a cap.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/link/raw_peer.h"

namespace marrowvane_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Where a program runs beyond its environment.
struct Place {
  // Variables it must not see at all, where even an empty value means something.
  std::vector<std::string> unset;
  // The network namespace (a name under /run/netns) it runs in; empty for this one.
  std::string netns;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Program {
 public:
  Program(const fs::path& config, const fs::path& out, std::vector<std::string> args, const Env& env = {},
          const Place& place = {})
      : out_(out) {
    const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
    const std::string program = std::string(bin_dir ? bin_dir : ".") + "/app/marrowvane";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("MARROWVANE_CONFIG_DIR", config.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("MARROWVANE_LOG");
      ::unsetenv("MARROWVANE_HEADLESS");
      ::unsetenv("MARROWVANE_WINDOW");
      ::setenv("MARROWVANE_NO_CAPTURE", "1", 1);
      // No UDP socket and no announcements: a test never sends onto the machine's networks.
      ::setenv("MARROWVANE_RELAY_ONLY", "1", 1);
      // The GL driver keeps a few allocations to the end of the process.
      ::setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      for (const auto& k : place.unset) ::unsetenv(k.c_str());
      FILE* f = std::fopen(out.c_str(), "w");
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
      if (!place.netns.empty()) {
        const int ns = ::open(("/run/netns/" + place.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
          std::perror("entering the network namespace");
          ::_exit(126);
        }
        ::close(ns);
      }
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string out() const { return slurp(out_); }
  bool says(std::string_view text) const {
    return eventually([&] { return out().find(text) != std::string::npos; });
  }
  // The exit code, or -1 when it did not end within about 30 s (or ended by a signal).
  int wait_exit() {
    for (int i = 0; i < 600 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return running() ? -1 : code_;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int code_ = -1;
};

}  // namespace marrowvane_test
