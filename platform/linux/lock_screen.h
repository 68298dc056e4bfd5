// Locking this computer at once.
#pragma once

namespace marrowvane_platform::linux_ {

// Locks the session: logind's LockSession first, then "xdg-screensaver lock", then as a last
// resort the display is switched off (DPMS). True when one of them was done; failures are
// logged. May block for a few seconds; safe on any thread.
bool lock_screen();

}  // namespace marrowvane_platform::linux_
