// Start-up of the headless core: the time from starting `marrowvane --headless` (with a fresh
// configuration folder, and with a warm one) to its ready line, and its memory and loaded
// libraries once it has been idle for a second in the warm folder. Beside it, in the same run,
// the start of a bare program (`/bin/true`, start to exit) as the yardstick of what any process
// costs on this machine under this load. Reports the median and the worst of the rounds in
// milliseconds, each start's ratio to the bare one (the least and the median of three thirds of
// the rounds), and the idle figures of the last round.
// No X server: the core runs as on a computer without a display.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program_beside.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 21;
constexpr std::string_view kReadyLine = "running without a window (--headless); Ctrl+C ends it";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The environment of a core on a computer without a display, in its own folder.
std::vector<std::string> core_environment(const fs::path& config) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "MARROWVANE_CONFIG_DIR" || name.rfind("MARROWVANE_LOG", 0) == 0) continue;
    vars.push_back(entry);
  }
  vars.push_back("MARROWVANE_CONFIG_DIR=" + config.string());
  vars.push_back("MARROWVANE_NO_CAPTURE=1");
  // No UDP socket and no announcements onto the machine's networks.
  vars.push_back("MARROWVANE_RELAY_ONLY=1");
  return vars;
}

struct Started {
  pid_t pid = -1;
  int output = -1;
};

Started start(const std::string& program, std::vector<std::string> args, const std::vector<std::string>& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  args.insert(args.begin(), program);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return {};
  }
  return {pid, pipe_fds[0]};
}

// Reads the program's output until `line` shows, at most `limit`; false when it never did.
bool wait_for(int fd, std::string_view line, std::chrono::milliseconds limit, std::string& seen) {
  const auto until = Clock::now() + limit;
  char buffer[4096];
  while (seen.find(line) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const auto n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void stop(const Started& s) {
  kill(s.pid, SIGINT);
  int status = 0;
  waitpid(s.pid, &status, 0);
  close(s.output);
}

// A field of a /proc file such as "VmRSS:" in kibibytes.
double kib_field(const fs::path& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + field.size(), nullptr);
  return 0;
}

size_t loaded_libraries(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libraries;
  std::string line;
  while (std::getline(in, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) libraries.insert(line.substr(slash));
  }
  return libraries.size();
}

double median(std::vector<double> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void report(benchmark::State& state, const std::string& name, std::vector<double> times) {
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  state.counters[name + "_median_ms"] = times[times.size() / 2];
  state.counters[name + "_worst_ms"] = times.back();
}

// The ratio of the medians of `times` to those of `bare` in each third of the rounds: the least
// and the median of the three.
void report_ratio(benchmark::State& state, const std::string& name, const std::vector<double>& times,
                  const std::vector<double>& bare) {
  std::vector<double> ratios;
  const size_t third = times.size() / 3;
  for (size_t i = 0; i < 3 && third > 0; ++i) {
    const auto from = static_cast<std::ptrdiff_t>(i * third), to = static_cast<std::ptrdiff_t>((i + 1) * third);
    ratios.push_back(median({times.begin() + from, times.begin() + to}) /
                     median({bare.begin() + from, bare.begin() + to}));
  }
  if (ratios.size() != 3) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters[name + "_to_bare_min"] = ratios[0];
  state.counters[name + "_to_bare_median"] = ratios[1];
}

// Starts the core in `folder` and waits for its ready line; the time it took, or none.
std::optional<double> ready_in(const std::string& program, const fs::path& folder, Started& s, std::string& seen) {
  const auto env = core_environment(folder);
  const auto t = Clock::now();
  s = start(program, {"--headless"}, env);
  if (s.pid <= 0 || !wait_for(s.output, kReadyLine, 10s, seen)) {
    if (s.pid > 0) stop(s);
    return std::nullopt;
  }
  return ms_since(t);
}

// Fresh: a folder the core has never seen (it makes its key and settings). Warm: one it has run
// in before, as on every start but the first.
void BM_HeadlessReadyAndIdleBesideABareProgram(benchmark::State& state) {
  marrowvane_bench::use_program_beside();
  const std::string program = std::string(std::getenv("MARROWVANE_TEST_BIN_DIR")) + "/app/marrowvane";
  char warm_folder[] = "/tmp/marrowvane-startup-warm-XXXXXX";
  if (!mkdtemp(warm_folder)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path warm(warm_folder);
  {
    Started s;
    std::string seen;
    if (!ready_in(program, warm, s, seen)) {
      fs::remove_all(warm);
      state.SkipWithError(("the core never said it was ready: " + seen).c_str());
      return;
    }
    stop(s);
  }
  for (auto _ : state) {
    std::vector<double> ready, warm_ready, bare;
    double rss_mib = 0, pss_mib = 0, libraries = 0, threads = 0;
    for (int round = 0; round < kRounds; ++round) {
      {
        const auto t = Clock::now();
        const auto s = start("/bin/true", {}, {});
        int status = 0;
        if (s.pid > 0) waitpid(s.pid, &status, 0);
        bare.push_back(ms_since(t));
        if (s.output >= 0) close(s.output);
      }
      char folder[] = "/tmp/marrowvane-startup-XXXXXX";
      if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        break;
      }
      Started s;
      std::string seen;
      const auto fresh = ready_in(program, folder, s, seen);
      if (fresh) stop(s);
      fs::remove_all(folder);
      if (!fresh) {
        state.SkipWithError(("the core never said it was ready: " + seen).c_str());
        break;
      }
      ready.push_back(*fresh);
      seen.clear();
      const auto again = ready_in(program, warm, s, seen);
      if (!again) {
        state.SkipWithError(("the core never said it was ready in a warm folder: " + seen).c_str());
        break;
      }
      warm_ready.push_back(*again);
      if (round == kRounds - 1) {
        std::this_thread::sleep_for(1s);
        const fs::path proc = "/proc/" + std::to_string(s.pid);
        rss_mib = kib_field(proc / "status", "VmRSS:") / 1024;
        pss_mib = kib_field(proc / "smaps_rollup", "Pss:") / 1024;
        threads = kib_field(proc / "status", "Threads:");
        libraries = static_cast<double>(loaded_libraries(s.pid));
      }
      stop(s);
    }
    if (warm_ready.size() != static_cast<size_t>(kRounds)) break;
    report(state, "ready", ready);
    report(state, "warm_ready", warm_ready);
    report(state, "bare", bare);
    report_ratio(state, "ready", ready, bare);
    report_ratio(state, "warm_ready", warm_ready, bare);
    state.counters["idle_rss_mib"] = rss_mib;
    state.counters["idle_pss_mib"] = pss_mib;
    state.counters["threads"] = threads;
    state.counters["libraries"] = libraries;
  }
  fs::remove_all(warm);
}

}  // namespace

BENCHMARK(BM_HeadlessReadyAndIdleBesideABareProgram)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
