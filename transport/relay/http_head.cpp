/*
 * Parses an HTTP/1.x request or response head from the start of a byte buffer. read_head finds the
 * blank line and checks the start line: for a request, a token method and version 1.0 or 1.1; for
 * a response, an HTTP/1. version and a three-digit status. It then splits each header line into a
 * lower-cased name and a trimmed value. Until the blank line arrives the result holds no head, so
 * callers append bytes and call again. field and lists then query the stored fields.
 */
#include "transport/relay/http_head.h"

#include <algorithm>

#include "core/ascii.h"

namespace marrowvane_transport::relay {

namespace ascii = marrowvane_core::ascii;
using marrowvane_core::fail;
using marrowvane_core::Result;

namespace {

// The token characters allowed in HTTP methods and field names.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits the start line in three at its first two spaces.
bool split_start(std::string_view line, HttpHead& head) {
  auto one = line.find(' ');
  if (one == std::string_view::npos) return false;
  auto two = line.find(' ', one + 1);
  if (two == std::string_view::npos) return false;
  head.first = line.substr(0, one);
  head.second = line.substr(one + 1, two - one - 1);
  head.third = line.substr(two + 1);
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return !head.first.empty() && !head.second.empty();
}

// Both branches enforce the limit: an unfinished head already past 8 KiB fails, and so does a
// finished one whose blank line ends after 8 KiB.
Result<std::optional<HttpHead>> read_head(std::string_view bytes, bool request) {
  auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() > kMaxHeadBytes) return fail("HTTP head too long");
    return std::nullopt;
  }
  if (end + 4 > kMaxHeadBytes) return fail("HTTP head too long");
  HttpHead head;
  head.size = end + 4;
  // The cut keeps the last field's CRLF, so every line in text ends in CRLF and the loop's find
  // never misses.
  std::string_view text = bytes.substr(0, end + 2);
  auto line_end = text.find("\r\n");
  if (!split_start(text.substr(0, line_end), head)) return fail("malformed HTTP start line");
  if (request) {
    for (char c : head.first)
      if (!is_token_char(c)) return fail("malformed HTTP method");
    if (head.third != "HTTP/1.1" && head.third != "HTTP/1.0") return fail("unsupported HTTP version");
  } else {
    if (!head.first.starts_with("HTTP/1.")) return fail("unsupported HTTP version");
    if (head.second.size() != 3 || !std::all_of(head.second.begin(), head.second.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return fail("malformed HTTP status");
  }
  text.remove_prefix(line_end + 2);
  while (!text.empty()) {
    auto eol = text.find("\r\n");
    auto line = text.substr(0, eol);
    text.remove_prefix(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed HTTP header field");
    auto name = line.substr(0, colon);
    // A folded continuation line starts with whitespace, which fails this token check.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("malformed HTTP header field");
    auto value = ascii::trim(line.substr(colon + 1));
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return fail("malformed HTTP header field");
    // The check runs before adding, so 64 fields pass and a 65th fails.
    if (head.fields.size() == kMaxHeaderFields) return fail("too many HTTP header fields");
    head.fields.emplace_back(ascii::lower(name), std::string(value));
  }
  return head;
}

}  // namespace

// Only the first field of that name is seen. The name must be lower case, since stored names are.
std::optional<std::string_view> HttpHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Every field of that name is searched, item by item: in "keep-alive, Upgrade", the token
// "upgrade" matches the second item.
bool HttpHead::lists(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields) {
    if (k != name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (ascii::equal_ignoring_case(ascii::trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<std::optional<HttpHead>> read_request_head(std::string_view bytes) { return read_head(bytes, true); }
Result<std::optional<HttpHead>> read_response_head(std::string_view bytes) { return read_head(bytes, false); }

}  // namespace marrowvane_transport::relay
