/*
 * Names threads and waits for them: the full name stays in a thread-local string while the
 * operating system gets the cut one, and `spawn` names its thread and gives it a signal stack
 * before the body runs.
 */
#include "core/threads.h"

#include <pthread.h>

#include "core/signal_stack.h"

namespace marrowvane_core::threads {

namespace {
thread_local std::string g_name;
}

std::string os_name(std::string_view full) {
  if (full.size() <= 15) return std::string(full);
  size_t n = 15;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (n > 0 && (static_cast<unsigned char>(full[n]) & 0xC0) == 0x80) --n;
  return std::string(full.substr(0, n));
}

void set_current_name(std::string_view full) {
  g_name = std::string(full);
  pthread_setname_np(pthread_self(), os_name(full).c_str());
}

const std::string& current_name() { return g_name; }

std::thread spawn(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)] {
    set_current_name(name);
    // A thread that overflows its stack still leaves its crash note.
    signal_stack::give();
    body();
  });
}

void join_or_let_go(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

bool join_within(std::thread& thread, const std::atomic<bool>& finished, std::chrono::milliseconds limit) {
  if (!thread.joinable()) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls rather than blocking on the thread; once `finished` is seen, the join only waits for the
  // thread's own return.
  while (!finished.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!finished.load()) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

}  // namespace marrowvane_core::threads
