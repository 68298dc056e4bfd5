// What the loopback listener of the browser sign-in makes of one connection: the request line
// read byte by byte, and the page and outcome it answers with. The listener itself runs in the
// runtime; these are its pure parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::account::oauth {

// A request line longer than this gives the connection up.
inline constexpr size_t kMaxRequestLine = 8192;

// Gathers a request line: a carriage return is dropped, a line feed ends the line.
class RequestLine {
 public:
  enum class Step { More, Done, TooLong };
  Step feed(char c);
  const std::string& bytes() const { return line_; }

 private:
  std::string line_;
};

struct RedirectAnswer {
  std::string title;
  std::string text;
  // What goes on the result channel: a code, a failure, or nothing (the wait goes on).
  std::optional<std::string> code;
  std::optional<Error> failure;
};

// The first "code" parameter's value.
std::optional<std::string> redirect_code(const std::vector<std::pair<std::string, std::string>>& params);
// The answer to a request line; none when it has fewer than two words (the connection is
// given up without a reply).
std::optional<RedirectAnswer> answer_request_line(std::string_view line, std::string_view state);

}  // namespace marrowvane_core::account::oauth
