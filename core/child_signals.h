// What a program started from here gets of signals: the default mask and actions. This program
// blocks SIGINT and SIGTERM in every thread to take them on one, and a child would inherit the
// block, ignoring Ctrl+C and SIGTERM for the rest of its life.
#pragma once

#include <spawn.h>

namespace marrowvane_core {

// Attributes for posix_spawn that unblock every signal in the child and set SIGINT and SIGTERM
// back to their default actions.
class ChildSignals {
 public:
  ChildSignals();
  ~ChildSignals();
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;

  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// For a child made with fork: unblocks every signal in the calling thread. Async-signal-safe.
void unblock_signals_in_child();

}  // namespace marrowvane_core
