// Marks received files, and folders made for them, as coming from another computer: the
// extended attribute "user.com.apple.quarantine" = "0081;{seconds:08x};Marrowvane;", and the
// freedesktop.org attribute "user.xdg.publisher" = "Marrowvane" that Linux file managers read
// as the program that brought the file (there is no origin address to give for a peer's file).
// A volume that refuses them costs a debug line, nothing more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace marrowvane_core::transfer::elsewhere {

inline constexpr const char* kAttribute = "user.com.apple.quarantine";
inline constexpr const char* kPublisherAttribute = "user.xdg.publisher";
inline constexpr std::string_view kPublisher = "Marrowvane";

// The attribute's value for a wall clock of `wall_ms` milliseconds since 1970.
std::string mark_value(uint64_t wall_ms);
// Sets the attributes on the path itself (a final link is not followed).
void mark_from_elsewhere(const std::filesystem::path& path);

}  // namespace marrowvane_core::transfer::elsewhere
