// The one-shot jobs that the window's requests start on threads of their own: installing the
// display driver through an elevated copy of this program, and switching the lock screen.
#pragma once

namespace marrowvane::runtime {

struct SharedState;

inline constexpr unsigned kDriverInstallWaitSeconds = 180;

// "install-driver": runs "--install-display-driver" elevated, waits at most 180 s, logs the
// outcome, then clears the running flag and asks for the platform facts to be read again.
void install_display_driver_job(SharedState& s);
// "lock-screen": the same for switching the lock-screen feature on or off.
void switch_lock_screen_job(SharedState& s, bool on);

// Starts a job's thread when its flag could be set from clear; clears the flag again when the
// thread cannot start. False when the job was running already or could not start.
bool start_install_display_driver(SharedState& s);
bool start_switch_lock_screen(SharedState& s, bool on);

}  // namespace marrowvane::runtime
