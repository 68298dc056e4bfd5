// The updater's long waits (the first check after the start, the helper's waits for the copy to
// quit and for a new copy to settle, the new copy's minute before it counts itself up) as a test
// program may set them from the environment, so that the tests that update a real program do
// not sit through minutes of a release's timing, nor race it on a busy machine. The program
// users run ignores the variables (core/update/trust.h).
#pragma once

#include <chrono>
#include <optional>

namespace marrowvane_core::update {

// MARROWVANE_UPDATE_FIRST_CHECK_SECONDS: how long after the start the first check comes.
inline constexpr const char* kFirstCheckVariable = "MARROWVANE_UPDATE_FIRST_CHECK_SECONDS";
// MARROWVANE_UPDATE_QUIT_WAIT_SECONDS: how long the helper waits for the copy to quit for it.
inline constexpr const char* kQuitWaitVariable = "MARROWVANE_UPDATE_QUIT_WAIT_SECONDS";
// MARROWVANE_UPDATE_SETTLE_SECONDS: how long the helper waits for the new copy to settle.
inline constexpr const char* kSettleVariable = "MARROWVANE_UPDATE_SETTLE_SECONDS";
// MARROWVANE_UPDATE_SETTLED_AFTER_SECONDS: how long a new copy runs before it counts itself up
// and deletes the program it replaced (a test on a busy machine lengthens it to look first).
inline constexpr const char* kSettledAfterVariable = "MARROWVANE_UPDATE_SETTLED_AFTER_SECONDS";

// The variable's whole number of seconds (0 to 3600) in a test program; none otherwise, or when
// it is unset or not such a number.
std::optional<std::chrono::seconds> shortened_wait(const char* variable);

}  // namespace marrowvane_core::update
