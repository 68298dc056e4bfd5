// The line that tells the person at a rung computer who is ringing it: the window's header shows
// it, and a desktop notice repeats it, since the flash may cover the window while it lasts.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace marrowvane::texts {

inline std::string looking_for_this_computer(std::string_view ringer) {
  return fmt::format("{} is looking for this computer", ringer);
}

}  // namespace marrowvane::texts
