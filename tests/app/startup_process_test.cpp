// The real program: a headless copy holds the lock, a second start reads its note and ends, and
// SIGTERM ends the first with "stopping" and code 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t start(const fs::path& config, const fs::path& out, std::vector<std::string> args,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  const std::string program = std::string(bin_dir ? bin_dir : ".") + "/app/marrowvane";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MARROWVANE_CONFIG_DIR", config.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("MARROWVANE_LOG");
    ::unsetenv("MARROWVANE_HEADLESS");
    ::unsetenv("MARROWVANE_WINDOW");
    ::setenv("MARROWVANE_NO_CAPTURE", "1", 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* f = std::fopen(out.c_str(), "w");
    ::dup2(fileno(f), 1);
    ::dup2(fileno(f), 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool wait_for(const fs::path& file, std::string_view text) {
  for (int i = 0; i < 300; ++i) {
    if (slurp(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(StartupProcess, HeadlessHoldsTheLockAndStopsOnSigterm) {
  const fs::path dir = fs::temp_directory_path() / ("startup-process-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto config = dir / "config";
  pid_t first = start(config, dir / "first.out", {"--headless"});
  ASSERT_TRUE(wait_for(dir / "first.out", "running without a window (--headless); Ctrl+C ends it"))
      << slurp(dir / "first.out");
  EXPECT_EQ(slurp(config / "instance.holder"), "headless");

  pid_t second = start(config, dir / "second.out", {"--headless"});
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_NE(slurp(dir / "second.out").find("Marrowvane is already running without a window (--headless)"),
            std::string::npos)
      << slurp(dir / "second.out");

  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_NE(slurp(dir / "first.out").find("] stopping\n"), std::string::npos);
  // The first copy's log heads with its start line; the second copy only appended to it.
  const auto log = slurp(config / "cache" / "marrowvane.log");
  EXPECT_NE(log.find("Marrowvane 0.1.13 starting as"), std::string::npos) << log;
  EXPECT_NE(log.find("] stopping\n"), std::string::npos) << log;
  fs::remove_all(dir);
}

}  // namespace
