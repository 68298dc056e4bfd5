/*
 * Parses semantic version strings and orders them, and reads and writes the update offer records
 * as JSON. parse splits off build identifiers at the first '+', then pre-release identifiers at
 * the first '-', then requires exactly three dot-separated numbers. Any deviation makes the
 * version unparseable and is_newer false. compare orders the numbers, then the pre-release lists,
 * then the build lists. The JSON readers fill a local record and move it out only after every
 * field has been read.
 */
#include "core/update.h"

#include <charconv>
#include <optional>
#include <vector>

#include "core/json/json.h"

namespace marrowvane_core::update {

namespace {

// The identifier views point into the text given to parse, so a Version must not outlive that
// text.
struct Version {
  uint64_t core[3] = {0, 0, 0};
  std::vector<std::string_view> pre;
  std::vector<std::string_view> build;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  // Rejects empty text, any non-digit, and a leading zero before further digits, so "0" passes and
  // "01" does not. from_chars also rejects values beyond uint64.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::vector<std::string_view>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece rejects a leading, trailing or doubled dot, and an empty list after '-' or
    // '+'.
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    // Only pre-release numbers forbid leading zeros; a build identifier such as "007" is accepted.
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.push_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<Version> parse(std::string_view s) {
  Version v;
  // '+' is split off first so that a hyphen inside the build part, as in "1.0.0+a-b", is not read
  // as the start of a pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto b = identifiers(s.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto p = identifiers(s.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    s = s.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(s.substr(0, dot));
    if (!n) return std::nullopt;
    v.core[i] = *n;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return v;
}

// Identifier lists by precedence: numbers numerically and below words, words by bytes, a list
// that is a prefix of the other first.
int compare_ids(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // Equal-length digit strings compare as numbers; a longer one (no leading zeros) is larger.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // "10" against "9" has lengths 2 and 1, so "10" is larger. Equal lengths then compare as
      // text, which matches numeric order for digits.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier sorts below one containing other characters.
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  // When every shared identifier is equal, the shorter list sorts first, so "alpha" comes before
  // "alpha.1".
  return a.size() < b.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // A pre-release is older than the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_ids(a.pre, b.pre)) return c;
  // A version without build identifiers sorts before one with them; two with them compare list by
  // list.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_ids(a.build, b.build);
}

}  // namespace

bool is_newer(std::string_view current, std::string_view candidate) {
  auto a = parse(current);
  auto b = parse(candidate);
  // Either side failing to parse gives false, so a malformed offer is never taken as newer.
  return a && b && compare(*a, *b) < 0;
}

Status read_json(const json::Value& v, Artifact& out) {
  Artifact a;
  auto s = json::RecordReader(v, "struct Artifact")
               .field("url", a.url)
               .field("sha256", a.sha256)
               .field("size", a.size)
               .finish();
  // On failure `out` keeps its old value, since only the local record was touched.
  if (!s) return s;
  out = std::move(a);
  return {};
}

void write_json(json::Writer& w, const Artifact& a) {
  w.begin_object();
  w.field("url", a.url);
  w.field("sha256", a.sha256);
  w.field("size", a.size);
  w.end_object();
}

Status read_json(const json::Value& v, Available& out) {
  Available a;
  auto s = json::RecordReader(v, "struct Available")
               .field("version", a.version)
               .field("notes", a.notes)
               .field("artifact", a.artifact)
               .finish();
  if (!s) return s;
  out = std::move(a);
  return {};
}

void write_json(json::Writer& w, const Available& a) {
  w.begin_object();
  w.field("version", a.version);
  w.field("notes", a.notes);
  w.field("artifact", a.artifact);
  w.end_object();
}

void write_available_field(json::Writer& w, const Available& a) { w.field("available", a); }

Result<Available> Available::deserialize(std::string_view text) { return json::from_text<Available>(text); }

}  // namespace marrowvane_core::update
