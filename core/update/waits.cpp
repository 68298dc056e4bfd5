/*
 * Gives a test program a wait read from an environment variable as a whole number of seconds from
 * 0 to 3600; the program users run gets none, as does an unset variable or any other text.
 */
#include "core/update/waits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/update/trust.h"

namespace marrowvane_core::update {

std::optional<std::chrono::seconds> shortened_wait(const char* variable) {
  if (!is_test_program()) return std::nullopt;
  const char* text = std::getenv(variable);
  if (!text) return std::nullopt;
  const std::string_view s(text);
  int seconds = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
  if (ec != std::errc{} || end != s.data() + s.size() || seconds < 0 || seconds > 3600) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace marrowvane_core::update
