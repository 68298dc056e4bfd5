/*
 * Runs desktop helper programs found on the search path, with standard input, output and error
 * opened on /dev/null and spawn attributes taken from ChildSignals. Waiting polls waitpid with
 * WNOHANG every 10 ms until a steady-clock deadline. The three public calls differ only in what
 * happens to a child still running at the end: run_and_wait kills it and reaps it, while
 * run_and_wait_awhile and start_detached leave a detached thread blocked in waitpid to reap it.
 */
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/child_signals.h"

// The process environment, handed on unchanged to each child.
extern char** environ;

namespace marrowvane_platform::linux_ {

using marrowvane_core::Error;
using marrowvane_core::fail;

namespace {

marrowvane_core::Result<pid_t> start(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to run");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each of descriptors 0, 1 and 2 is opened read-write on /dev/null in the child.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  std::vector<char*> args;
  // posix_spawnp takes non-const char*. The pointers stay valid because argv outlives the spawn
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const marrowvane_core::ChildSignals signals;
  // posix_spawnp returns its error number instead of setting errno, so the error is built from
  // err.
  int err = posix_spawnp(&pid, args[0], &actions, signals.attr(), args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(Error::from_errno(err).context(fmt::format("could not run {}", argv[0])));
  return pid;
}

// Exit code for a normal exit, 128 plus the signal number for a signal death, and 128 otherwise.
// For example, exit 3 gives 3 and SIGKILL (9) gives 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0); }

}  // namespace

namespace {

// Waits for the child at most `limit`: its exit status, or none while it still runs.
marrowvane_core::Result<std::optional<int>> wait_awhile(pid_t pid, const std::string& name,
                                                        std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int raw = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs.
    pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return std::optional<int>(status_of(raw));
    // An interrupted wait is retried, not treated as a failure.
    if (r < 0 && errno != EINTR) return fail(Error::from_errno(errno).context(fmt::format("waiting for {}", name)));
    // The deadline is checked after polling, so a zero limit still takes one look at the child.
    if (std::chrono::steady_clock::now() >= until) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// After the limit, the child is killed and reaped with a blocking wait so it leaves no zombie. The
// result is a TimedOut error.
marrowvane_core::Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto pid = start(argv);
  if (!pid) return fail(pid.error());
  auto ended = wait_awhile(*pid, argv[0], limit);
  if (!ended) return fail(ended.error());
  if (*ended) return **ended;
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  return fail(fmt::format("{} did not finish in time", argv[0]), marrowvane_core::ErrorKind::TimedOut);
}

marrowvane_core::Result<std::optional<int>> run_and_wait_awhile(const std::vector<std::string>& argv,
                                                                std::chrono::milliseconds limit) {
  auto pid = start(argv);
  if (!pid) return fail(pid.error());
  auto ended = wait_awhile(*pid, argv[0], limit);
  // A child still running is reaped by a detached thread. The caller gets an empty optional.
  if (ended && !*ended) std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
  return ended;
}

marrowvane_core::Status start_detached(const std::vector<std::string>& argv) {
  auto pid = start(argv);
  if (!pid) return fail(pid.error());
  // The detached thread blocks in waitpid until the child exits.
  std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
  return {};
}

}  // namespace marrowvane_platform::linux_
