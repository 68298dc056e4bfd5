// Redaction of everything that leaves this computer in a report or a crash record: the home
// folder and user folders in paths, URL credentials, queries and fragments, the values of
// `name=value` and `name: value` secrets (tokens, passwords, secrets, keys, authorizations,
// sessions) and of a query's OAuth code, private keys' bodies, e-mail addresses, full peer ids,
// secret-looking strings and public IP addresses. Pure text work: nothing here
// fails or touches a file. The home folder is worked out once per process, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marrowvane_core::json {
class Value;
}

namespace marrowvane_core::report {

// One line (no line ending), through the private-key, home, user-folder, URL, named-secret and
// token passes.
std::string redact_line(std::string_view line);
// The same with a given home folder text (none: no home pass).
std::string redact_line(std::string_view line, const std::optional<std::string>& home);
// The lines of one text, in order, each as redact_line gives it, except that a private key
// written over several lines loses its body from its BEGIN line through its END line.
class LineRedactor {
 public:
  std::string line(std::string_view line);

 private:
  bool in_key_ = false;
};
// Each line through a LineRedactor, every output line ended by a line feed.
std::string redact_text(std::string_view text);
// The value as JSON indented by two blanks, every object's keys in byte order, then
// redact_text; empty when it cannot be written.
std::string pretty_redacted(const json::Value& value);

// Every occurrence of `folder` (ASCII case ignored) replaced by "~".
std::string replace_home(std::string_view text, std::string_view folder);
// One token (letters, digits and % + - . : = @ _) in its redacted form.
std::string redact_token(std::string_view token);
// The token with its public IP address masked, or none when there is none to mask.
std::optional<std::string> redact_address(std::string_view text);

// Calls `line(text)` for each line: split at "\n", a "\r" before it dropped, no final empty
// line after a trailing "\n".
template <class F>
void for_each_line(std::string_view text, F&& line) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view piece = text.substr(start, end - start);
    if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    line(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace marrowvane_core::report
