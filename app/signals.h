// Ctrl+C and SIGTERM, taken on one thread of their own. `main` blocks both before it starts any
// thread, so that every thread inherits the block: a signal then never ends the process by its
// default action half-way through a start, and it is taken only by that thread, which `main`
// starts before anything that may wait (the keychain, another copy), so that a stop is never
// left pending behind a wait.
#pragma once

#include <functional>

namespace marrowvane {

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts from now on.
void block_stop_signals();

// Makes `on_stop` what SIGINT or SIGTERM does from now on, in place of what an earlier call set.
// The first call starts "marrowvane-signals", detached, which waits for the signals and runs
// `on_stop` on itself once, for the first that comes; a signal kept by hold_stop_signals is taken
// at once. When the thread cannot start, it warns "could not listen for Ctrl+C: …" and unblocks
// both signals, so that they end the copy as they would any program.
void wait_for_ctrl_c(std::function<void()> on_stop);

// Keeps a stop signal that comes from now on until the next wait_for_ctrl_c, which then takes
// it: for a step that must be finished to be stopped cleanly (the runtime's start).
void hold_stop_signals();

}  // namespace marrowvane
