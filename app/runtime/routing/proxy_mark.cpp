#include "app/runtime/routing/proxy_mark.h"

#include <charconv>
#include <mutex>
#include <string>

#include "core/config/config.h"
#include "core/files.h"

namespace marrowvane::runtime::routing::proxy_mark {

namespace fs = std::filesystem;
namespace files = marrowvane_core::files;
using marrowvane_core::Status;

namespace {

std::mutex g_notes;  // held across each read and its rewrite

// One port a line. A line that is no port is passed over: the file is ours, and a note lost to
// damage costs at worst a setting left as it was, as before notes were kept.
std::set<uint16_t> parse(std::string_view text) {
  std::set<uint16_t> ports;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    uint16_t port = 0;
    const auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    if (ec == std::errc() && rest == line.data() + line.size() && port != 0) ports.insert(port);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return ports;
}

// None when the notes cannot be read: then any port may have been left set.
std::optional<std::set<uint16_t>> read_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return std::set<uint16_t>{};
  auto text = files::read(file, 64 * 1024);
  if (!text) return std::nullopt;
  return parse(*text);
}

Status write_file(const fs::path& file, const std::set<uint16_t>& ports) {
  if (ports.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return marrowvane_core::failf("could not remove {}: {}", file.string(), ec.message());
    return {};
  }
  std::string text;
  for (uint16_t port : ports) text += std::to_string(port) + "\n";
  return files::write_atomic(file, text, 0600);
}

}  // namespace

std::optional<std::set<uint16_t>> noted() {
  const auto folder = marrowvane_core::config::Config::dir();
  if (!folder) return std::nullopt;
  std::lock_guard lock(g_notes);
  return read_file(*folder / kFileName);
}

Status note(uint16_t port) {
  const auto folder = marrowvane_core::config::Config::dir();
  if (!folder) return {};
  std::lock_guard lock(g_notes);
  auto ports = read_file(*folder / kFileName).value_or(std::set<uint16_t>{});
  if (!ports.insert(port).second) return {};
  return write_file(*folder / kFileName, ports);
}

Status forget(uint16_t port) {
  const auto folder = marrowvane_core::config::Config::dir();
  if (!folder) return {};
  std::lock_guard lock(g_notes);
  auto ports = read_file(*folder / kFileName);
  if (!ports || ports->erase(port) == 0) return {};
  return write_file(*folder / kFileName, *ports);
}

}  // namespace marrowvane::runtime::routing::proxy_mark
