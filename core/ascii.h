// ASCII case and blanks, written once, for the texts that compare by them: header names, URL
// schemes and hosts, labels and words of records. Bytes outside ASCII, UTF-8 included, stay as
// they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrowvane_core::ascii {

// The blanks of HTTP header lines: spaces and tabs.
inline constexpr std::string_view kBlanks = " \t";
// What C's isspace takes: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// A-Z as a-z; every other byte as it is.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);
// Whether the texts are the same but for ASCII case.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// The rest of `text` after `prefix`, which it starts with but for ASCII case; none when it does not.
std::optional<std::string_view> after_prefix_ignoring_case(std::string_view text, std::string_view prefix);
// The text without the bytes of `blanks` at either end.
std::string_view trim(std::string_view s, std::string_view blanks = kBlanks);

}  // namespace marrowvane_core::ascii
