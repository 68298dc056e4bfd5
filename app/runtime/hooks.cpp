// The engine step family (step.h). What follows from a change of the pointer situation, and the
// user's own commands for the pointer coming to and going from this computer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "app/runtime/peers/peer_services.h"
#include "app/runtime/step.h"
#include "core/async/pool.h"
#include "core/child_signals.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/overlay.h"

extern char** environ;

namespace marrowvane::runtime {

namespace {

namespace log = mc::log;

// Set by the first warning about skipped commands, so an elevated run logs that warning once per
// process however many pointer changes follow; exchange tests and sets it in one step across
// threads.
std::atomic<bool> g_elevated_warned{false};

// One command to run: event is "enter" or "exit", role is "driving" or "driven", and peer is the
// peer id. The two views point at string literals and are copied into owned strings before the job
// is queued.
struct HookEvent {
  std::string_view event;
  std::string_view role;
  std::string peer;
};

bool blank(std::string_view text) {
  // White space in the Unicode sense: ASCII blanks plus the usual wide spaces.
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
      continue;
    }
    static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                 "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                                 "\u3000"};
    bool found = false;
    for (auto w : kWide)
      if (text.substr(i, w.size()) == w) {
        i += w.size();
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// A NaN on either side counts as a change, because NaN never equals itself; the overlay dim is
// then set again.
bool dim_differs(double a, double b) { return std::isnan(a) || std::isnan(b) || a != b; }

}  // namespace

// Acts on one engine step's change of pointer situation: display and keep-awake, secure input and
// the control-key policy, then the user's commands. Driving starting means the pointer leaves here
// ("exit"), and driving ending means it comes back ("enter"). A change of controller can give both
// an "exit" for the old peer and an "enter" for the new one.
void run_pointer_hooks(SharedState& s, PointerState before, PointerState after) {
  if (before == after) return;
  if (dim_differs(before.dim, after.dim)) marrowvane_platform::overlay::set_dim(after.dim);

  // Keep-awake is turned on only when the config asks for it, but it is turned off whenever
  // control ends, whatever the config says.
  if (!before.controlled_by && after.controlled_by) {
    s.platform->wake_display();
    bool keep = s.config.lock()->keep_awake;
    if (keep) s.platform->keep_awake(true);
  } else if (before.controlled_by && !after.controlled_by) {
    s.platform->keep_awake(false);
  }
  if (before.driving != after.driving) check_secure_input(s);
  if (before.controlled_by != after.controlled_by) control_key_policy(s, s.platform->front_app());

  std::vector<HookEvent> events;
  if (!before.driving && after.driving) events.push_back({"exit", "driving", *after.driving});
  if (before.driving && !after.driving) events.push_back({"enter", "driving", *before.driving});
  if (before.controlled_by != after.controlled_by) {
    if (before.controlled_by) events.push_back({"exit", "driven", *before.controlled_by});
    if (after.controlled_by) events.push_back({"enter", "driven", *after.controlled_by});
  }
  if (events.empty()) return;

  // The commands are copied so that the config lock is let go before names are looked up and jobs
  // are queued.
  std::string enter_command, exit_command;
  {
    auto config = s.config.lock();
    enter_command = config->enter_command;
    exit_command = config->exit_command;
  }
  // An unknown elevation counts as not elevated. When elevated, no command runs at all, and the
  // warning is logged only if at least one command has text.
  if (s.elevation.value_or(false)) {
    if ((!blank(enter_command) || !blank(exit_command)) && !g_elevated_warned.exchange(true))
      log::warn(kTarget, "running as administrator, so the commands for the pointer coming and going are not run");
    return;
  }
  for (const auto& ev : events) {
    const std::string& command = ev.event == "enter" ? enter_command : exit_command;
    if (blank(command)) continue;
    // The name is looked up here and moved into the job, which owns copies of every text it uses.
    std::string name = peer_name(s, ev.peer);
    try {
      // The job blocks until the shell ends, so it goes to the Commands lane of the blocking pool.
      // The catch covers only a failure to queue the job; the command's own failures are logged
      // inside run_pointer_command.
      mc::async::run_blocking(mc::async::Lane::Commands,
                              [command, event = std::string(ev.event), role = std::string(ev.role),
                               name = std::move(name), id = ev.peer] { run_pointer_command(command, event, role, name, id); });
    } catch (const std::exception& e) {
      log::warn(kTarget, "{} command could not be started: {}", ev.event, e.what());
    }
  }
}

// Gives "signal: N (SIGname)" for a child killed by a signal, or just "signal: N" when
// sigabbrev_np knows no name for it. Otherwise it gives the exit code, e.g. "exit status: 2".
std::string exit_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev) return fmt::format("signal: {} (SIG{})", sig, abbrev);
    return fmt::format("signal: {}", sig);
  }
  return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
}

// Runs the command as sh -c and waits for it to end, so it must not be called on a thread that
// cannot block.
void run_pointer_command(const std::string& command, const std::string& event, const std::string& role,
                         const std::string& name, const std::string& id) {
  // The peer's texts reach the command only through its environment, never its text.
  std::vector<std::string> env_texts;
  // Inherited MARROWVANE_* entries are dropped so that each of the four values set below appears
  // exactly once in the child's environment.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("MARROWVANE_EVENT=") || entry.starts_with("MARROWVANE_ROLE=") ||
        entry.starts_with("MARROWVANE_PEER=") || entry.starts_with("MARROWVANE_PEER_ID="))
      continue;
    env_texts.emplace_back(entry);
  }
  env_texts.push_back("MARROWVANE_EVENT=" + event);
  env_texts.push_back("MARROWVANE_ROLE=" + role);
  env_texts.push_back("MARROWVANE_PEER=" + name);
  env_texts.push_back("MARROWVANE_PEER_ID=" + id);
  // envp points into env_texts, so env_texts must stay untouched until the spawn returns.
  std::vector<char*> envp;
  for (auto& t : env_texts) envp.push_back(t.data());
  envp.push_back(nullptr);
  // argv needs mutable char pointers, so owned copies are made here.
  std::string sh = "sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the command cannot read the runtime's input; standard
  // output and standard error are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const mc::ChildSignals signals;
  // posix_spawnp returns the error number instead of setting errno, which is why rc goes to
  // strerror.
  int rc = posix_spawnp(&pid, "sh", &actions, signals.attr(), argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    log::warn(kTarget, "{} command could not be started: {}", event, std::strerror(rc));
    return;
  }
  log::info(kTarget, "{} command started for {} ({})", event, name, role);
  int status = 0;
  // An interrupted wait is retried; any other wait failure is logged, and no exit report follows.
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    log::warn(kTarget, "{} command could not be waited for: {}", event, std::strerror(errno));
    return;
  }
  // Only a normal exit with code 0 stays quiet; a nonzero code or a signal is logged.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    log::warn(kTarget, "{} command ended with {}", event, exit_text(status));
}

}  // namespace marrowvane::runtime
