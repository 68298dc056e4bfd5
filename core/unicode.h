// Full Unicode case mapping and the confusables skeleton, through ICU. ICU is opened on first use
// (unicode.cpp): a run that never meets a name outside ASCII never loads it or its data.
#pragma once

#include <string>
#include <string_view>

namespace marrowvane_core::unicode {

// The full lower- or upper-case mapping in the root locale, so that one character may become
// several ("ß" gives "SS"). Invalid UTF-8 reads as U+FFFD. Without ICU, ASCII letters alone
// are mapped.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// The Unicode confusables skeleton (NFD, each character's prototype, NFD again); the text
// unchanged when ICU or its spoof data cannot be had.
std::string skeleton(std::string_view utf8);

}  // namespace marrowvane_core::unicode
