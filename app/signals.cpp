#include "app/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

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

struct Listener {
  std::mutex mutex;
  std::function<void()> on_stop;  // empty while signals are held
  int held = 0;                   // a signal that came while held
  bool started = false;
};

// Never destroyed: the thread may take a signal while the process's statics go.
Listener& listener() {
  static auto* l = new Listener;
  return *l;
}

void take_signals() {
  auto& l = listener();
  const sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    // sigwait fails only on a bad set; a thread that cannot wait has nothing more to do.
    if (::sigwait(&set, &sig) != 0) return;
    std::function<void()> on_stop;
    {
      std::lock_guard lock(l.mutex);
      if (!l.on_stop) {
        if (l.held == 0) l.held = sig;
        continue;
      }
      // Once: a later signal, say during the exit the first one began, is kept like a held one.
      on_stop = std::exchange(l.on_stop, nullptr);
    }
    on_stop();
  }
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_ctrl_c(std::function<void()> on_stop) {
  auto& l = listener();
  std::lock_guard lock(l.mutex);
  l.on_stop = std::move(on_stop);
  if (l.held != 0) {
    // Sent again to the process, where the listening thread takes it with the new stop.
    ::kill(::getpid(), l.held);
    l.held = 0;
  }
  if (l.started) return;
  try {
    marrowvane_core::threads::spawn("marrowvane-signals", take_signals).detach();
    l.started = true;
  } catch (const std::system_error& e) {
    log::warn("marrowvane", "could not listen for Ctrl+C: {}", e.what());
    // The threads started so far keep the block; a signal is delivered to one that does not.
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void hold_stop_signals() {
  auto& l = listener();
  std::lock_guard lock(l.mutex);
  l.on_stop = nullptr;
}

}  // namespace marrowvane
