/*
 * Builds posix_spawn attributes that give a child an empty signal mask and the default actions for
 * SIGINT and SIGTERM; both apply because both flags are set. A forked child instead clears its
 * mask with sigprocmask.
 */
#include "core/child_signals.h"

#include <signal.h>

namespace marrowvane_core {

ChildSignals::ChildSignals() {
  posix_spawnattr_init(&attr_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr_, &defaults);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSignals::~ChildSignals() { posix_spawnattr_destroy(&attr_); }

void unblock_signals_in_child() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace marrowvane_core
