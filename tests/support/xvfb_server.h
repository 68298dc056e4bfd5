// Xvfb for a test, on a display number the server picks itself (-displayfd), stopped by its pid.
// Its output is kept in memory, not in the temporary folder, so that a server that did not start
// says why; on a machine busy with other servers starting, it is given a bounded while and, when
// it gave up early, another go.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/children.h"

namespace marrowvane_test {

class XvfbServer {
 public:
  // A loaded machine starts dozens of servers at once; the slowest seen took some seconds.
  static constexpr std::chrono::seconds kStartLimit{90};
  static constexpr int kTries = 3;

  XvfbServer(int width, int height, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24",
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string why;
    for (int attempt = 1; attempt <= kTries && std::chrono::steady_clock::now() < deadline; ++attempt) {
      std::string failure = start(args, deadline);
      if (failure.empty()) return;
      why += "\n[attempt " + std::to_string(attempt) + "] " + failure;
    }
    throw std::runtime_error("Xvfb did not start:" + why);
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  void stop() { end_child(pid_); }

 private:
  // Empty once the server named its display; otherwise what happened and what it printed.
  std::string start(std::vector<std::string> args, std::chrono::steady_clock::time_point deadline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    // Close-on-exec until this child clears it: another thread's child must not keep the pipe open.
    args[2] = std::to_string(fds[1]);
    const auto argv = exec_argv(args);
    const int output = ::memfd_create("xvfb-output", MFD_CLOEXEC);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      ::fcntl(fds[1], F_SETFD, 0);
      ::dup2(null, 0);
      ::dup2(output >= 0 ? output : null, 1);
      ::dup2(output >= 0 ? output : null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (null >= 0) ::close(null);
    ::close(fds[1]);
    std::string number;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) <= 0) {
        ended = true;
        break;
      }
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty() && pid_ > 0) {
      display_ = ":" + number;
      if (output >= 0) ::close(output);
      return {};
    }
    std::string why = ended ? "it gave no display number and closed the pipe" : "no display number within the limit";
    if (pid_ > 0) {
      int status = 0;
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      if (WIFEXITED(status)) why += "; it exited with status " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) why += "; it ended on signal " + std::to_string(WTERMSIG(status));
    } else {
      why = "could not fork";
    }
    if (output >= 0) {
      why += "; its output:\n" + printed(output);
      ::close(output);
    }
    return why;
  }

  // The end of what the server printed: the reason comes last.
  static std::string printed(int fd) {
    std::string text;
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    constexpr size_t kKept = 4000;
    if (text.size() > kKept) text = "…" + text.substr(text.size() - kKept);
    return text.empty() ? "(nothing)" : text;
  }

  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace marrowvane_test
