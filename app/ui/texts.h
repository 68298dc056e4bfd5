// Small texts shared by the window, the tray menu and the clipboard service: a deadline as a
// time of day, a capitalised first letter. No toolkit state: safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marrowvane::ui {

// The local time of day ("07:05") of a moment in milliseconds since the Unix epoch, in the
// offset that applies at that moment; "later" for a moment the calendar cannot hold.
std::string clock_time(int64_t moment_ms);
// The same for an unsigned deadline as the View carries it; beyond the signed range is "later".
std::string clock_time_of(uint64_t deadline_ms);

// The first character in upper case (full Unicode mapping: "ß" gives "SS").
std::string capitalize_first(std::string_view text);

}  // namespace marrowvane::ui
