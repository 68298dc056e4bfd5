// Reads the battery from sysfs: pure file reading, no desktop libraries.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/power.h"

namespace marrowvane_platform::linux_ {

namespace {

namespace fs = std::filesystem;

// One sysfs attribute: its first line, white space trimmed; none when it cannot be read.
std::optional<std::string> attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

std::optional<int64_t> number(const fs::path& dir, const char* name) {
  auto text = attribute(dir, name);
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

std::optional<int64_t> level_of(const fs::path& dir) {
  if (auto capacity = number(dir, "capacity")) return *capacity;
  for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
    auto n = number(dir, now);
    auto f = number(dir, full);
    if (!n || !f) continue;
    if (*f <= 0) return std::nullopt;
    // Divided first where the product could overflow; µWh values never come close.
    return *n > INT64_MAX / 100 ? *n / *f * 100 : *n * 100 / *f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BatteryReading> read_battery(const fs::path& sysfs_root) {
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (fs::directory_iterator it(sysfs_root / "class" / "power_supply", ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  std::sort(supplies.begin(), supplies.end());
  for (const fs::path& dir : supplies) {
    if (attribute(dir, "type") != "Battery") continue;
    // A device's own battery (a mouse, a phone) says so in "scope"; the computer's does not.
    if (auto scope = attribute(dir, "scope"); scope && *scope == "Device") continue;
    if (auto present = attribute(dir, "present"); present && *present == "0") continue;
    auto level = level_of(dir);
    if (!level) continue;
    BatteryReading r;
    r.level = static_cast<uint8_t>(std::clamp<int64_t>(*level, 0, 100));
    r.charging = attribute(dir, "status") == "Charging";
    return r;
  }
  return std::nullopt;
}

}  // namespace marrowvane_platform::linux_
