#include "core/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <optional>

namespace marrowvane_core::signal_stack {

namespace {

// Room for the crash handlers' note and backtrace, with the sanitizers' larger frames.
constexpr size_t kSignalStackBytes = 128 * 1024;

class SignalStack {
 public:
  SignalStack() {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, kSignalStackBytes + page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) return;
    // A guard page below it: a handler that runs past the end faults instead of writing over
    // whatever lies there.
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(mapped) + page;
    ours.ss_size = kSignalStackBytes;
    if (::mprotect(mapped, page, PROT_NONE) != 0 || ::sigaltstack(&ours, &previous_) != 0) {
      ::munmap(mapped, kSignalStackBytes + page);
      return;
    }
    mapped_ = mapped;
    length_ = kSignalStackBytes + page;
  }
  ~SignalStack() {
    if (!mapped_) return;
    // The earlier stack back first: its owner frees it when the thread ends, and ours must no
    // longer be in use when it goes.
    if (::sigaltstack(&previous_, nullptr) == 0) ::munmap(mapped_, length_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mapped_ = nullptr;
  size_t length_ = 0;
  stack_t previous_{};
};

thread_local std::optional<SignalStack> g_signal_stack;

}  // namespace

void give() {
  if (!g_signal_stack) g_signal_stack.emplace();
}

}  // namespace marrowvane_core::signal_stack
