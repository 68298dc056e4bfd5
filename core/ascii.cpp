/*
 * Folds ASCII case byte by byte for comparison and prefix matching, and trims a chosen set of
 * bytes from both ends.
 */
#include "core/ascii.h"

namespace marrowvane_core::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> after_prefix_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size() || !equal_ignoring_case(text.substr(0, prefix.size()), prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const size_t begin = s.find_first_not_of(blanks);
  // An empty or all-blank input gives an empty view. Otherwise find_last_not_of finds a byte, so
  // for example "  ab " trims to "ab".
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

}  // namespace marrowvane_core::ascii
