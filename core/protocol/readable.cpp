/*
 * Builds the readable forms used in log lines: quoted text with escapes, Some(...) wrappers, and
 * tuple-style and record-style names with their fields. text walks its input one code point at a
 * time with utf8::next, copying printable characters as their original bytes and writing the rest
 * as escapes. tuple and record only join strings; the fields they take must already be in readable
 * form.
 */
#include "core/protocol/readable.h"

#include <fmt/core.h>

#include "core/utf8.h"

namespace marrowvane_core::protocol::readable {

namespace {

// Characters that show nothing on their own: controls, and the invisible format and
// separator characters that could hide what a text really says.
bool prints(char32_t c) {
  // C0 controls, DEL and the C1 controls.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if ((c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F)) return false;
  // Surrogate code points are not characters of their own, so any that come back are escaped.
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return true;
}

}  // namespace

std::string text(std::string_view s) {
  std::string out;
  // Room for the two quotes; escapes can still make the result longer than this.
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t c = utf8::next(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        // A U+FFFD that came from its own three-byte encoding in the input is copied as it is; one
        // that utf8::next returned for any other bytes is written as the escape, so the two stay
        // distinguishable in the log.
        if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
          out += "\\u{fffd}";
        } else if (!prints(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          // Copies the original bytes, so a printable character keeps exactly the encoding it
          // arrived in.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string some(std::string_view inner) { return fmt::format("Some({})", inner); }

std::string tuple(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  // E.g. tuple("Leave", {}) gives "Leave", and tuple("Ping", {"7"}) gives "Ping(7)".
  if (fields.size() == 0) return out;
  out += '(';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f;
  }
  out += ')';
  return out;
}

// E.g. record("Ring", {{"on", "true"}}) gives "Ring { on: true }".
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) return out;
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

}  // namespace marrowvane_core::protocol::readable
