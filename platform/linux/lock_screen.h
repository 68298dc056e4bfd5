// Locking this computer at once, and the record of which computers typed at its lock screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrowvane_platform::linux_ {

// Locks the session: logind's LockSession first, then "xdg-screensaver lock", then as a last
// resort the display is switched off (DPMS). True when one of them was done; failures are
// logged. May block for a few seconds; safe on any thread.
bool lock_screen();

// The names of computers whose input arrived while the lock screen was up, each once, in
// order of first arrival. Guarded by its owner's lock.
struct Visits {
  std::vector<std::string> names;
  bool locked = false;

  // Records the name while `locked`.
  void reached(std::string_view name);
};

// "While this PC was locked, {} typed at its lock screen", naming the computers.
std::string visit_note(const std::vector<std::string>& names);

}  // namespace marrowvane_platform::linux_
