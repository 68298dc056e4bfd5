// The updater's long waits (the first check after the start, the helper's wait for a new copy
// to settle) as a test build may shorten them from the environment, so that the tests that
// update a real program do not sit through minutes of a release's timing. A build without the
// tests ignores the variables.
#pragma once

#include <chrono>
#include <optional>

namespace marrowvane_core::update {

// MARROWVANE_UPDATE_FIRST_CHECK_SECONDS: how long after the start the first check comes.
inline constexpr const char* kFirstCheckVariable = "MARROWVANE_UPDATE_FIRST_CHECK_SECONDS";
// MARROWVANE_UPDATE_SETTLE_SECONDS: how long the helper waits for the new copy to settle.
inline constexpr const char* kSettleVariable = "MARROWVANE_UPDATE_SETTLE_SECONDS";

// The variable's whole number of seconds (0 to 3600) in a test build; none otherwise, or when
// it is unset or not such a number.
std::optional<std::chrono::seconds> shortened_wait(const char* variable);

}  // namespace marrowvane_core::update
