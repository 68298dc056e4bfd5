/*
 * Starts the window's one-shot jobs on detached, named threads, at most one run of each kind at a
 * time. A job's atomic flag in SharedState is set when its thread starts. The job clears the flag
 * once it has logged its outcome, then sets displays_recheck so the platform facts are read again.
 * Each thread holds a shared_ptr to the state, so the state outlives the window that asked.
 */
#include "app/jobs.h"

#include <system_error>

#include "app/runtime/state.h"
#include "core/log.h"
#include "core/threads.h"

namespace marrowvane::runtime {

namespace {

constexpr std::string_view kJobTarget = "marrowvane::runtime";

template <class Body>
bool start_job(SharedState& s, std::atomic<bool>& running, const char* name, Body body) {
  // Setting a flag that was already set means a run is in progress: the second request is refused,
  // and no thread is spawned.
  if (running.exchange(true)) return false;
  try {
    // The lambda captures shared_from_this(), which requires that SharedState is owned by a
    // shared_ptr. The thread is detached, and that owning pointer is what keeps the state alive.
    mc::threads::spawn(name, [state = s.shared_from_this(), body] { body(*state); }).detach();
  } catch (const std::system_error& e) {
    mc::log::warn(kJobTarget, "could not start {}: {}", name, e.what());
    // Clearing the flag again lets a later request try to start the job once more.
    running = false;
    return false;
  }
  return true;
}

}  // namespace

void install_display_driver_job(SharedState& s) {
  auto ran = s.platform->run_elevated({"--install-display-driver"}, kDriverInstallWaitSeconds);
  // A timeout is logged differently from a failure to start: the elevated copy may still be
  // running, and its outcome is never seen here.
  if (!ran && ran.error().kind() == mc::ErrorKind::TimedOut)
    mc::log::warn(kJobTarget, "installing the display driver is taking a long time; not waiting for it");
  else if (!ran)
    mc::log::warn(kJobTarget, "could not start installing the display driver: {:#}", ran.error());
  else if (*ran == 0)
    mc::log::info(kJobTarget, "the display driver was put in place");
  else
    mc::log::warn(kJobTarget, "installing the display driver failed (exit code {})", *ran);
  // The flag is cleared before the recheck is asked for. Every outcome reaches this point,
  // including the timeout.
  s.driver_install_running.exchange(false);
  s.displays_recheck = true;
}

void switch_lock_screen_job(SharedState& s, bool on) {
  if (auto switched = s.platform->switch_lock_screen(on); !switched)
    mc::log::warn(kJobTarget, "could not switch the lock screen {}: {:#}", on ? "on" : "off", switched.error());
  s.lock_screen_switch_running.exchange(false);
  s.displays_recheck = true;
}

bool start_install_display_driver(SharedState& s) {
  return start_job(s, s.driver_install_running, "install-driver", [](SharedState& st) { install_display_driver_job(st); });
}

bool start_switch_lock_screen(SharedState& s, bool on) {
  return start_job(s, s.lock_screen_switch_running, "lock-screen", [on](SharedState& st) { switch_lock_screen_job(st, on); });
}

}  // namespace marrowvane::runtime
