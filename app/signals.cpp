#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "core/log.h"
#include "core/threads.h"

namespace marrowvane {

namespace log = marrowvane_core::log;

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void await_interrupt(const std::function<void()>& on_stop) {
  const sigset_t set = stop_signals();
  int sig = 0;
  // sigwait fails only on a bad set; a thread that cannot wait has nothing more to do.
  if (::sigwait(&set, &sig) != 0) return;
  if (on_stop) on_stop();
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_ctrl_c(std::function<void()> on_stop) {
  try {
    marrowvane_core::threads::spawn("marrowvane-signals", [on_stop = std::move(on_stop)] {
      await_interrupt(on_stop);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("marrowvane", "could not listen for Ctrl+C: {}", e.what());
    // The threads started so far keep the block; a signal is delivered to one that does not.
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace marrowvane
