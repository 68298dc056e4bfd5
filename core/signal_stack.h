// A stack of its own for the calling thread's signal handlers: a thread that overflowed its
// stack has no room left there to run the crash handlers (core/crash), which ask for this one.
// Every thread that core/threads starts gets one, and the crash hook gives one to the thread
// that installs it (the main thread). It is kept until the thread ends; then the one the thread
// had before, such as a sanitizer's, comes back.
#pragma once

namespace marrowvane_core::signal_stack {

// Once per thread; later calls do nothing. Without memory for it, the thread goes on without.
void give();

}  // namespace marrowvane_core::signal_stack
