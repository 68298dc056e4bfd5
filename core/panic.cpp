/*
 * Holds one process-wide hook behind a mutex and runs it on the calling thread for each panic.
 * raise copies the hook under the lock and calls it after releasing the lock, so a hook may call
 * take_hook or set_hook without deadlock. A per-thread flag drops any panic raised while the hook
 * runs. hook_terminate installs on_terminate, which turns std::terminate into an Info for raise,
 * then hands control to the earlier handler.
 */
#include "core/panic.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/threads.h"

namespace marrowvane_core::panic {

namespace {

void default_report(const Info& info) {
  std::string line = "thread '" + info.thread + "' panicked";
  if (info.location) line += " at " + *info.location;
  line += ":\n" + info.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Function-local statics come into being on first use, so a panic raised early still finds its
// lock and hook.
std::mutex& hook_lock() {
  static std::mutex m;
  return m;
}
Hook& current() {
  static Hook hook = default_report;
  return hook;
}

thread_local bool t_in_panic = false;

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  Info info;
  info.thread = thread_name();
  if (auto e = std::current_exception()) {
    info.message = message_of(e);
  } else {
    info.message = "terminate called without an active exception";
  }
  raise(info);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

Hook take_hook() {
  std::lock_guard lock(hook_lock());
  return current();
}

void set_hook(Hook hook) {
  std::lock_guard lock(hook_lock());
  current() = hook ? std::move(hook) : Hook(default_report);
}

void raise(const Info& info) {
  if (t_in_panic) return;
  t_in_panic = true;
  Hook hook = take_hook();
  try {
    hook(info);
  } catch (...) {
  }
  t_in_panic = false;
}

std::string thread_name() {
  std::string name = threads::current_name();
  if (!name.empty()) return name;
  // On Linux the main thread's thread id equals the process id.
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)) ? "main" : "unnamed";
}

std::string message_of(std::exception_ptr e) {
  if (!e) return "a panic with no message";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "a panic with no message";
  } catch (...) {
  }
  return "a panic with no message";
}

void hook_terminate() {
  static std::once_flag once;
  // call_once keeps a second call from recording on_terminate as its own predecessor.
  std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

}  // namespace marrowvane_core::panic
