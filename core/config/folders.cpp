// Where the program keeps its files. On Linux the per-user folders follow the XDG base
// directories; MARROWVANE_CONFIG_DIR moves all three.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/config/config.h"
#include "core/config/home.h"
#include "core/utf8.h"

namespace marrowvane_core::config {

namespace {

// Per-user folders end in this folder name; under MARROWVANE_CONFIG_DIR it is not used, since the
// override is the folder itself.
constexpr std::string_view kAppFolder = "app.Marrowvane.Marrowvane";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Resolves the home folder from a non-empty HOME first, then from the password database entry of
// the real user id; an empty HOME, a failed lookup or an empty pw_dir all give none.
std::optional<fs::path> home() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, so a fixed 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The variable counts as set only when its value is valid UTF-8; an empty value is set.
std::optional<fs::path> override_dir() {
  auto v = env("MARROWVANE_CONFIG_DIR");
  // A value that is not valid UTF-8 counts as unset, so every folder falls back to its XDG default
  // rather than to a mangled path.
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return fs::path(*v);
}

// An XDG base directory: the variable when it holds an absolute path, else home/fallback.
std::optional<fs::path> xdg_base(const char* var, std::string_view fallback) {
  // A relative or empty value is ignored, as the XDG base directory rules require, and home plus
  // the fallback is used instead.
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto h = home();
  if (!h) return std::nullopt;
  return *h / fallback;
}

std::optional<fs::path> default_config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / kAppFolder;
}

std::optional<fs::path> default_cache_dir() {
  auto base = xdg_base("XDG_CACHE_HOME", ".cache");
  if (!base) return std::nullopt;
  return *base / kAppFolder;
}

// The user's download folder: $XDG_DOWNLOAD_DIR, else its line in user-dirs.dirs, else
// ~/Downloads.
std::optional<fs::path> download_dir() {
  auto h = home();
  // Expands a leading "$HOME" and drops the slashes after it: "$HOME/Downloads" gives
  // home/Downloads and "$HOME" alone gives home; other values count only when absolute.
  auto expand = [&](std::string value) -> std::optional<fs::path> {
    if (value.rfind("$HOME", 0) == 0) {
      if (!h) return std::nullopt;
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? *h : *h / rest;
    }
    fs::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  // A variable that does not expand, being relative or naming $HOME with no home known, falls
  // through to the file rather than failing.
  if (auto v = env("XDG_DOWNLOAD_DIR"); v && !v->empty())
    if (auto p = expand(*v)) return p;
  if (auto base = xdg_base("XDG_CONFIG_HOME", ".config")) {
    // A missing file leaves the stream failed, so the loop reads nothing and the search goes on to
    // ~/Downloads.
    std::ifstream in(*base / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = line;
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
      if (l.substr(0, kKey.size()) != kKey) continue;
      l.remove_prefix(kKey.size());
      // A quoted value keeps only the text between its first two quotes; a line whose quote never
      // closes is skipped. An unquoted value is taken as it stands.
      if (l.size() >= 2 && l.front() == '"') {
        size_t close = l.find('"', 1);
        if (close == std::string_view::npos) continue;
        l = l.substr(1, close - 1);
      }
      // The first line that expands wins, except that one resolving to the home folder itself is
      // passed over, the form xdg-user-dirs writes for a folder that is switched off.
      if (auto p = expand(std::string(l)); p && (!h || *p != *h)) return p;
    }
  }
  if (!h) return std::nullopt;
  return *h / "Downloads";
}

fs::path normalised(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // lexically_normal keeps a trailing separator, so "/a/b/" would differ from "/a/b"; the
  // separator is dropped here, while the root "/" stays as it is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::optional<fs::path> home_dir() { return home(); }

std::optional<fs::path> Config::dir() {
  if (auto o = override_dir()) return o;
  return default_config_dir();
}

std::optional<fs::path> Config::cache_dir() {
  // With the override set, cache and received files live in subfolders of that one folder.
  if (auto o = override_dir()) return *o / "cache";
  return default_cache_dir();
}

std::optional<fs::path> Config::received_dir() {
  if (auto o = override_dir()) return *o / "received";
  // Received files fall back on the cache folder only when no download folder and no home can be
  // found.
  if (auto d = download_dir()) return d;
  return default_cache_dir();
}

bool is_default_dir(const fs::path& folder) {
  auto d = default_config_dir();
  if (!d) return false;
  // The comparison is lexical only: symlinks are not followed, and a relative path never matches
  // an absolute default.
  return normalised(folder) == normalised(*d);
}

std::string device_name_from_host(std::optional<std::string_view> host) {
  if (!host || !utf8::is_valid(*host)) return "My computer";
  std::string name(*host);
  constexpr std::string_view kLocal = ".local";
  // Strips ".local" repeatedly, so "box.local.local" becomes "box".
  while (name.size() >= kLocal.size() && name.compare(name.size() - kLocal.size(), kLocal.size(), kLocal) == 0)
    name.erase(name.size() - kLocal.size());
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The trimmed bounds only test for a blank name; the name returned keeps its surrounding
  // whitespace.
  size_t start = 0, end = name.size();
  while (start < end && blank(name[start])) ++start;
  while (end > start && blank(name[end - 1])) --end;
  if (start == end) return "My computer";
  return name;
}

std::string default_device_name() {
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer leaves a terminating NUL even when the host name
  // is truncated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_name_from_host(std::nullopt);
  return device_name_from_host(std::string_view(buf));
}

// For example id "abc" and monitor 2 give "abc/2".
std::string watch_place_key(std::string_view id, uint32_t monitor) { return fmt::format("{}/{}", id, monitor); }

}  // namespace marrowvane_core::config
