/*
 * Handles desktop entry text only. read scans lines for the first [Desktop Entry] group and
 * unescapes its values. Writing an Exec line is quote_exec followed by escape_value; reading one
 * back is unescape_value followed by split_exec. unescape_value leaves backslash pairs it does not
 * know as they are, so the Exec quoting level still sees them.
 */
#include "platform/linux/desktop_entry.h"

namespace marrowvane_platform::linux_::desktop_entry {

using marrowvane_core::fail;

namespace {

// Strips spaces and tabs from both ends, and a carriage return from the end only, so CRLF lines
// read like LF lines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Any of these characters forces an argument into double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::map<std::string, std::string> read(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false, seen_group = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed is still read.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // A group header after the wanted group ends the scan.
      if (in_group) break;  // only the first [Desktop Entry] group counts
      in_group = !seen_group && line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // emplace keeps the first value of a key and drops later duplicates.
    keys.emplace(std::string(key), unescape_value(trim(line.substr(eq + 1))));
  }
  return keys;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a leading blank needs \s, because read trims the value before unescaping it.
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // For example, \" stays \" so that split_exec can unquote it.
      default:  // not an escape of this level: kept for the Exec quoting to read
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

marrowvane_core::Result<std::string> quote_exec(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no program to start");
  if (argv[0].find('=') != std::string::npos)
    return fail("a desktop entry cannot start a program whose path contains '='");
  std::string out;
  for (size_t n = 0; n < argv.size(); ++n) {
    const std::string& arg = argv[n];
    for (unsigned char c : arg)
      if (c < 0x20 || c == 0x7f) return fail("a desktop entry cannot hold control characters in its command line");
    if (n > 0) out += ' ';
    // An empty argument is quoted as "" so that it still counts as an argument when split again.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    if (quote) out += '"';
    for (char c : arg) {
      if (c == '%') {
        // Doubled both inside and outside quotes: for example, "50%" becomes 50%%.
        out += "%%";
        continue;
      }
      // For example, {"/bin/app", "a b$"} gives /bin/app "a b\$".
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
      out += c;
    }
    if (quote) out += '"';
  }
  return out;
}

// A character-by-character state machine. `in_quote` tracks an open double quote; `in_arg` records
// that an argument has begun, so a quoted "" still yields an empty argument.
marrowvane_core::Result<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, in_quote = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (in_quote) {
      if (c == '"') {
        in_quote = false;
      } else if (c == '\\' && i + 1 < exec.size()) {
        // Inside quotes, a backslash takes the next character literally; a backslash as the last
        // character is kept as is.
        cur += exec[++i];
      } else if (c == '%') {
        if (i + 1 == exec.size()) return fail("a lone '%' ends the command line");
        // Inside quotes too, %% gives one % and any other field code yields nothing.
        if (exec[++i] == '%') cur += '%';
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) args.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') {
      in_quote = true;
    } else if (c == '%') {
      if (i + 1 == exec.size()) return fail("a lone '%' ends the command line");
      // For example, a%%b reads as a%b.
      if (exec[++i] == '%') cur += '%';  // any other field code expands to nothing here
    } else {
      cur += c;
    }
  }
  if (in_quote) return fail("a quoted argument is not closed");
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

}  // namespace marrowvane_platform::linux_::desktop_entry
