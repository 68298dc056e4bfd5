/*
 * Gives the loopback listener its answer to one browser request. RequestLine gathers the bytes of
 * the line first. answer_request_line then splits the line into words, takes the second word as
 * the request target, parses its query with query_params, and chooses a page and an outcome from
 * the state, error and code parameters.
 */
#include "core/account/redirect.h"

#include <fmt/format.h>

#include "core/account/oauth.h"
#include "core/utf8.h"

namespace marrowvane_core::account::oauth {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Returns a pointer into params, valid only while params lives; when a name repeats, the first
// match wins.
const std::string* first(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// The words of a line split at Unicode white space, after reading it as UTF-8 (invalid
// sequences replaced).
std::vector<std::string> words(std::string_view bytes) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < bytes.size();) {
    char32_t c = utf8::next(bytes, i);
    if (utf8::is_white_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      utf8::append(word, c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

RequestLine::Step RequestLine::feed(char c) {
  // A carriage return never counts toward the limit. TooLong comes once 8193 bytes are kept, and
  // that byte is kept as well.
  if (c == '\r') return Step::More;
  if (c == '\n') return Step::Done;
  line_.push_back(c);
  return line_.size() > kMaxRequestLine ? Step::TooLong : Step::More;
}

std::optional<std::string> redirect_code(const Params& params) {
  if (const auto* code = first(params, "code")) return *code;
  return std::nullopt;
}

std::optional<RedirectAnswer> answer_request_line(std::string_view line, std::string_view state) {
  auto w = words(line);
  // A request line is "method target version", so fewer than two words leaves no target to read.
  if (w.size() < 2) return std::nullopt;
  auto params = query_params(w[1]);
  const auto* given = first(params, "state");
  bool matches = given && *given == state;
  const auto* error = first(params, "error");
  auto code = redirect_code(params);
  RedirectAnswer a;
  // Branch order matters. With a matching state, an error wins over a code. A state mismatch
  // carrying either one puts nothing on the result channel, so a stray request cannot end the
  // wait. Requests with neither, such as a favicon fetch, get the waiting page.
  if (matches && error) {
    a.title = "Sign-in was cancelled";
    a.text = "You can close this tab and go back to Marrowvane.";
    // "access_denied" is the value for a user who declined; any other error value is shown as it
    // was given.
    a.failure = *error == "access_denied" ? Error("sign-in was declined")
                                          : Error(fmt::format("Google refused the sign-in: {}", *error));
  } else if (matches && code) {
    a.title = "Signed in";
    a.text = "Marrowvane is connected to your account. You can close this tab.";
    a.code = std::move(code);
  } else if (!matches && (code || error)) {
    a.title = "Sign-in could not be verified";
    a.text = "Please try again from Marrowvane.";
  } else {
    a.title = "Marrowvane";
    a.text = "Waiting for the sign-in to finish.";
  }
  return a;
}

}  // namespace marrowvane_core::account::oauth
