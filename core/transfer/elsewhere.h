// Marks received files, and folders made for them, as coming from another computer: the
// extended attribute "user.com.apple.quarantine" = "0081;{seconds:08x};Marrowvane;". A volume
// that refuses it costs a debug line, nothing more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace marrowvane_core::transfer::elsewhere {

inline constexpr const char* kAttribute = "user.com.apple.quarantine";

// The attribute's value for a wall clock of `wall_ms` milliseconds since 1970.
std::string mark_value(uint64_t wall_ms);
// Sets the attribute on the path itself (a final link is not followed).
void mark_from_elsewhere(const std::filesystem::path& path);

}  // namespace marrowvane_core::transfer::elsewhere
