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
#include "tests/support/children.h"

namespace marrowvane_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Where a program runs beyond its environment.
struct Place {
  // Variables it must not see at all, where even an empty value means something.
  std::vector<std::string> unset;
  // The network namespace (a name under /run/netns) it runs in; empty for this one.
  std::string netns;
  // The program file; the build's own when empty.
  std::string program;
};

// Read in large pieces into room made once: the update tests read the program itself, hundreds
// of megabytes, where a string stream's growing copies took seconds under the sanitizers.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  std::error_code ec;
  if (const auto size = fs::file_size(p, ec); !ec) out.reserve(size);
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    out.append(piece.data(), static_cast<size_t>(in.gcount()));
  return out;
}

class Program {
 public:
  Program(const fs::path& config, const fs::path& out, std::vector<std::string> args, const Env& env = {},
          const Place& place = {})
      : out_(out) {
    const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
    const std::string program =
        place.program.empty() ? std::string(bin_dir ? bin_dir : ".") + "/app/marrowvane" : place.program;
    // Everything the child needs is made here: the test runs threads of its own (a scripted core,
    // a peer), and a child of a threaded process may only make async-signal-safe calls until it
    // execs. An allocation or setenv there can wait forever on a lock another thread held.
    Env vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos) vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    auto set = [&](const std::string& k, const std::string& v) {
      std::erase_if(vars, [&](const auto& kv) { return kv.first == k; });
      vars.emplace_back(k, v);
    };
    auto unset = [&](const std::string& k) { std::erase_if(vars, [&](const auto& kv) { return kv.first == k; }); };
    set("MARROWVANE_CONFIG_DIR", config.string());
    for (const char* k : {"DISPLAY", "MARROWVANE_LOG", "MARROWVANE_HEADLESS", "MARROWVANE_WINDOW"}) unset(k);
    set("MARROWVANE_NO_CAPTURE", "1");
    // No UDP socket and no announcements: a test never sends onto the machine's networks.
    set("MARROWVANE_RELAY_ONLY", "1");
    // Leaks are looked for in the program as in the tests; only the system libraries' own,
    // named in the suppressions, are let pass.
    set("LSAN_OPTIONS", "suppressions=" MARROWVANE_FIXTURES "/program_leaks.supp:print_suppressions=0");
    for (const auto& [k, v] : env) set(k, v);
    for (const auto& k : place.unset) unset(k);
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string ns_path = place.netns.empty() ? std::string() : "/run/netns/" + place.netns;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      end_with_parent(parent);
      if (out_fd < 0) ::_exit(125);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      if (!ns_path.empty()) {
        const int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
          static constexpr char kText[] = "entering the network namespace failed\n";
          [[maybe_unused]] auto written = ::write(2, kText, sizeof kText - 1);
          ::_exit(126);
        }
        ::close(ns);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (out_fd >= 0) ::close(out_fd);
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
