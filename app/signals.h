// Ctrl+C and SIGTERM, taken on one thread of their own. `main` blocks both before it starts any
// thread, so that every thread inherits the block: a signal then never ends the process by its
// default action half-way through a start, and it is taken only once the thread waits for it.
#pragma once

#include <functional>

namespace marrowvane {

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts from now on.
void block_stop_signals();

// Starts "marrowvane-signals", detached: it waits for SIGINT or SIGTERM and then calls
// `on_stop` once, on that thread. When the thread cannot start, it warns "could not listen for
// Ctrl+C: …" and unblocks both signals, so that they end the copy as they would any program.
void wait_for_ctrl_c(std::function<void()> on_stop);

}  // namespace marrowvane
