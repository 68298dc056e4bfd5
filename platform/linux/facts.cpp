/*
 * Gathers facts for reports: the OS pretty name, and whether the executable lies under /usr or
 * /opt. It also shows a path in the file manager. The parameterless system() finds the executable
 * through /proc/self/exe and passes the two usual os-release locations to the overload that does
 * the work, which pretty_name serves by parsing the text. reveal first asks FileManager1.ShowItems
 * over a fresh session bus connection and falls back to xdg-open on the containing folder.
 */
#include "platform/linux/facts.h"

#include <gio/gio.h>

#include "core/files.h"
#include "core/log.h"
#include "platform/linux/dbus.h"
#include "platform/linux/spawn.h"

namespace marrowvane_platform::linux_ {

namespace fs = std::filesystem;
namespace log = marrowvane_core::log;
using marrowvane_core::fail;

namespace facts {

namespace {

// Whether `path` lies inside `folder`, compared by whole components.
bool inside(const fs::path& path, const fs::path& folder) {
  // Compares whole components: /usr/bin/x is inside /usr, /usrlocal/x is not, and /usr itself is
  // not.
  auto p = path.begin();
  for (const fs::path& part : folder) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();
}

}  // namespace

std::optional<std::string> pretty_name(std::string_view text) {
  std::optional<std::string> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The key must start the line, with no leading blanks.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string_view raw = line.substr(12);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\r' || raw.back() == '\t')) raw.remove_suffix(1);
    std::string value;
    // Shell-style quoting as os-release allows: "..." with backslash escapes, or '...'.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\\$\"`").find(raw[i + 1]) != std::string_view::npos)
          ++i;
        value += raw[i];
      }
    } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = raw.substr(1, raw.size() - 2);
    } else {
      value = raw;
    }
    // Trimmed and without control characters: it goes into a report as one line.
    std::string clean;
    for (unsigned char c : value) clean += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    size_t first = clean.find_first_not_of(' ');
    // A later empty assignment clears an earlier name: the last PRETTY_NAME line wins.
    if (first == std::string::npos) {
      found.reset();
      continue;
    }
    found = clean.substr(first, clean.find_last_not_of(' ') - first + 1);
  }
  return found;
}

Facts system(const std::vector<fs::path>& os_release_files, const std::optional<fs::path>& executable) {
  Facts out;
  for (const fs::path& file : os_release_files) {
    auto text = marrowvane_core::files::read(file);
    // An unreadable file moves on to the next one; a readable file without a name still ends the
    // search.
    if (!text) continue;
    if (auto name = pretty_name(*text)) out.emplace_back("linux", *name);
    break;  // the first file that exists is the one that counts
  }
  if (executable) {
    bool from_apps = inside(*executable, "/usr") || inside(*executable, "/opt");
    out.emplace_back("from_applications", from_apps ? "true" : "false");
  }
  return out;
}

Facts system() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the from_applications fact is left out.
  return system({"/etc/os-release", "/usr/lib/os-release"}, ec ? std::nullopt : std::optional<fs::path>(exe));
}

}  // namespace facts

marrowvane_core::Status reveal(const fs::path& given) {
  std::error_code ec;
  fs::path path = fs::absolute(given, ec);
  // If the path cannot be made absolute, it is used as given.
  if (ec) path = given;
  if (auto bus = dbus::Connection::open(dbus::Bus::Session)) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* uris[] = {uri, nullptr};
      // auto_start lets the bus start a file manager that is not running; the time-out is 3 s.
      dbus::Call call{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, 3000, true};
      auto shown = dbus::call(*bus, call);
      g_free(uri);
      if (shown) return {};
      // A refusal is only logged, and the xdg-open fallback is tried next.
      log::debug("marrowvane_platform::linux", "the file manager would not show {}: {:#}", path.string(), shown.error());
    }
  }
  // A file, or a path whose type cannot be read, falls back to its parent folder.
  fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
  // The opener's answer is waited for: one that finds nothing to open the folder with says so.
  auto ended = run_and_wait_awhile({"xdg-open", folder.string()}, std::chrono::seconds(20));
  if (!ended) return fail(std::move(ended.error()).context(fmt::format("could not show {}", path.string())));
  // Only a known non-zero status fails; an empty inner value passes as success.
  if (*ended && **ended != 0)
    return fail(fmt::format("could not show {}: xdg-open ended with status {}", path.string(), **ended));
  return {};
}

}  // namespace marrowvane_platform::linux_
