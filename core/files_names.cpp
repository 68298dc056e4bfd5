// Safe names and folders for what other computers offer: part of the files module.
#include <array>
#include <set>

#include <fmt/format.h>

#include "core/files.h"
#include "core/rows.h"
#include "core/utf8.h"

namespace marrowvane_core::files {

namespace {

// safe_name cuts a cleaned name to this many bytes. A reserved name is first cut to one byte less,
// so the '_' prefix never pushes it past 200.
constexpr size_t kNameLimit = 200;
// safe_folder keeps at most this many components.
constexpr size_t kFolderDepth = 16;
// The byte budget of a folder counts each component plus one byte for its separator.
constexpr size_t kFolderBytes = 800;

// Device names a stem must not be, compared ignoring ASCII case ("¹²³" are superscript digits).
constexpr std::array<std::string_view, 32> kReservedNames = {
    "CON",  "CONIN$", "CONOUT$", "PRN",  "AUX",  "NUL",  "COM0", "COM1", "COM2",    "COM3",    "COM4",
    "COM5", "COM6",   "COM7",    "COM8", "COM9", "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT0", "LPT1",
    "LPT2", "LPT3",   "LPT4",    "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3"};

// These code points are dropped outright rather than replaced, so they never reach a name; every
// range is inclusive.
bool is_invisible(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || c == 0x200B || c == 0x200C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// The nine listed punctuation characters and any character utf8::is_control accepts become '_', so
// "a:b" turns into "a_b".
bool is_replaced(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return utf8::is_control(c);
  }
}

// utf8::next decodes one code point and advances i. Invisible code points vanish; with `replace`,
// the replaced set becomes '_'. safe_folder passes false so that a piece made only of invisible
// characters trims to empty and is skipped.
std::string without_invisible(std::string_view text, bool replace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = utf8::next(text, i);
    if (is_invisible(c)) continue;
    if (replace && is_replaced(c)) {
      out.push_back('_');
      continue;
    }
    utf8::append(out, c);
  }
  return out;
}

// Only the ASCII space and the dot are removed, and only from the end.
void trim_dots_and_blanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, size_t limit) {
  // If s[n] is a continuation byte (10xxxxxx), cutting there would split a character, so n backs
  // up. For "aé" (61 C3 A9) with limit 2, s[2] is A9, so the result is "a".
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The stem is the text before the first dot with trailing spaces dropped, so "con .txt" and
// "CON.tar.gz" are reserved but "CONX" is not.
bool is_reserved(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (auto reserved : kReservedNames)
    if (equals_ascii_nocase(stem, reserved)) return true;
  return false;
}

// The first of name, "stem (2).ext", "stem (3).ext", ... whose lower case is not yet taken.
std::string unique_name(std::set<std::string>& taken, const std::string& safe) {
  // n = 1 gives the name unchanged. Names are compared in lower case, so after "A.txt", a second
  // "a.txt" becomes "a (2).txt".
  for (uint64_t n = 1;; ++n) {
    std::string candidate = numbered_name(safe, n, true);
    if (taken.insert(rows::lowercase(candidate)).second) return candidate;
  }
}

}  // namespace

// The extension runs from the last dot and includes it: "a.tar.gz" gives ".gz". A name with no
// dot, with only a leading dot (".bashrc") or ending in a dot has none.
std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// An n of 0 or 1 returns the name unchanged. For a folder the number goes at the end; for a file
// it goes before the extension, so ("report.pdf", 3) gives "report (3).pdf".
std::string numbered_name(std::string_view name, uint64_t n, bool file) {
  if (n <= 1) return std::string(name);
  if (!file) return fmt::format("{} ({})", name, n);
  const std::string_view ext = extension(name);
  return fmt::format("{} ({}){}", name.substr(0, name.size() - ext.size()), n, ext);
}

// The extension is kept when the limit leaves room for at least 4 bytes of stem: with limit 200
// and ".gz", the stem is cut to 197 bytes. Otherwise the whole name is cut, and an empty result
// becomes "file".
std::string shorten(std::string_view name, size_t limit) {
  const std::string_view ext = extension(name);
  if (limit >= ext.size() + 4) {
    std::string stem(cut(name.substr(0, name.size() - ext.size()), limit - ext.size()));
    if (ext.empty()) {
      trim_dots_and_blanks(stem);
      if (stem.empty()) return "file";
    }
    return stem + std::string(ext);
  }
  std::string whole(cut(name, limit));
  trim_dots_and_blanks(whole);
  return whole.empty() ? "file" : whole;
}

// Invisible code points are removed and forbidden ones replaced, the text is trimmed, trailing
// dots and spaces go, the length is limited, and then the reserved test runs on the final text.
std::string safe_name(std::string_view name) {
  std::string s(utf8::trim(without_invisible(name, true)));
  trim_dots_and_blanks(s);
  if (s.empty()) return "file";
  if (s.size() > kNameLimit) s = shorten(s, kNameLimit);
  if (is_reserved(s)) {
    if (s.size() > kNameLimit - 1) s = shorten(s, kNameLimit - 1);
    s.insert(s.begin(), '_');
  }
  return s;
}

std::vector<std::string> safe_folder(std::string_view folder) {
  std::vector<std::string> out;
  size_t total = 0;
  size_t start = 0;
  // Using <= runs the loop once past a trailing separator, so "a/" yields a last empty piece,
  // which is then skipped.
  while (start <= folder.size()) {
    size_t end = folder.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string cleaned = without_invisible(folder.substr(start, end - start), false);
    const std::string_view piece = utf8::trim(cleaned);
    start = end + 1;
    // "." and ".." are dropped rather than resolved, so "a/../b" gives ["a", "b"].
    if (piece.empty() || piece == "." || piece == "..") continue;
    std::string component = safe_name(piece);
    // This breaks instead of skipping: once one component would exceed the depth or the byte
    // budget, every later component is dropped as well.
    if (out.size() >= kFolderDepth || total + component.size() + 1 > kFolderBytes) break;
    total += component.size() + 1;
    out.push_back(std::move(component));
  }
  return out;
}

std::map<uint16_t, std::string> names_in_folders(const std::vector<std::pair<uint16_t, std::string>>& files,
                                                 const std::map<uint16_t, std::vector<std::string>>& folders) {
  // Each folder path has its own set of taken names, so equal names in different folders are not
  // numbered.
  std::map<std::vector<std::string>, std::set<std::string>> taken;
  std::map<uint16_t, std::string> out;
  // Files with no folder entry share this empty key, and so does a folder entry whose path is
  // empty.
  static const std::vector<std::string> kTop;
  for (const auto& [index, offered] : files) {
    auto folder = folders.find(index);
    auto& used = taken[folder == folders.end() ? kTop : folder->second];
    // Files are named in the given order, so the earlier file keeps the plain name. A repeated
    // index overwrites its earlier entry in `out`, but the name it took stays taken.
    out[index] = unique_name(used, safe_name(offered));
  }
  return out;
}

}  // namespace marrowvane_core::files
