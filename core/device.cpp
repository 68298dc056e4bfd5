/*
 * Reads and writes the device record and its monitors as JSON, and cleans what peers send. Reading
 * goes through json::RecordReader chains, with field readers that forgive odd peer values instead
 * of rejecting the record: names pass through clip_name, scales are clamped, platforms filtered
 * and unknown OS names read as Unknown. Writing leaves out false flags, empty lists and absent
 * options; the reader reads those keys with field_or or field_or_with. for_strangers and
 * while_stopped build reduced copies of a record that is already complete.
 */
#include "core/device.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/json/json.h"
#include "core/utf8.h"

namespace marrowvane_core::device {

namespace {

// Indexed by the numeric value of Os, so this order must follow the enum's; the last entry doubles
// as the fallback for os_name and is skipped by read_json's matching loop.
constexpr std::array<std::string_view, 4> kOsNames = {"MacOs", "Windows", "Linux", "Unknown"};

// Invisible characters that could make two names look alike or reorder what is shown.
// The zero-width joiner stays: emoji sequences need it.
bool is_dropped_format(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0xFEFF || c == 0x200B || c == 0x200C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// Any string is accepted and cleaned, so an overlong or odd name never fails the record; only a
// non-string is an error.
Status read_clean_name(const json::Value& v, std::string& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
  out = clip_name(v.text());
  return {};
}

// Null clears the size; otherwise exactly two elements, each read by json::read into a uint16_t,
// e.g. [600, 340] gives {600, 340} while [600] fails with "invalid length 1".
Status read_size_mm(const json::Value& v, std::optional<std::array<uint16_t, 2>>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a tuple of size 2"));
  if (v.items().size() != 2)
    return tl::unexpected(
        json::invalid(v, fmt::format("invalid length {}, expected a tuple of size 2", v.items().size())));
  std::array<uint16_t, 2> size{};
  for (size_t i = 0; i < 2; ++i) {
    auto s = json::read(v.items()[i], size[i]);
    if (!s) return s;
  }
  out = size;
  return {};
}

// Any number is taken; what cannot be a sensible scale becomes 1.0 or is limited, since a
// peer's odd value must not stop the record from reading.
Status read_scale(const json::Value& v, float& out) {
  if (!v.is_number()) return tl::unexpected(json::invalid_type(v, "f32"));
  float f = 0;
  if (!json::read_f32(v, f)) {
    out = 1.0f;  // too large for a 32-bit float
    return {};
  }
  // Worked values: NaN, 0 or -2 become 1.0, 0.1 becomes 0.25, 12 becomes 8.0, and 1.5 stays 1.5.
  if (!std::isfinite(f) || f <= 0.0f) out = 1.0f;
  else out = std::clamp(f, Monitor::kMinScale, Monitor::kMaxScale);
  return {};
}

}  // namespace

std::string_view os_name(Os os) {
  auto i = static_cast<size_t>(os);
  // An Os built from a number outside the enum reads as "Unknown" instead of indexing past the
  // array.
  return i < kOsNames.size() ? kOsNames[i] : kOsNames.back();
}

namespace {

// Printable ASCII with single spaces only between words, and short enough: the common name
// that cleaning leaves as it is, told without decoding it character by character.
bool already_clean(std::string_view text) {
  // Empty text takes the full path, which also yields empty; e.g. "Office PC" is returned
  // unchanged here, while "Office  PC" (two spaces) is not.
  if (text.size() > kMaxNameChars || text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  char prev = 0;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::string clip_name(std::string_view text) {
  if (already_clean(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  bool pending_space = false;
  // utf8::next advances i itself, so dropped characters need no explicit step; chars counts code
  // points, not bytes, against kMaxNameChars.
  for (size_t i = 0; i < text.size();) {
    char32_t c = utf8::next(text, i);
    if (is_dropped_format(c)) continue;
    if (utf8::is_control(c) || utf8::is_white_space(c)) {
      pending_space = true;
      continue;
    }
    // A run of white space or control characters becomes one pending space, written only before
    // the next kept character and never at the start: "  a\t\tb" gives "a b".
    if (pending_space && !out.empty()) {
      if (chars == kMaxNameChars) break;  // the space would be cut off as trailing
      out += ' ';
      ++chars;
    }
    pending_space = false;
    if (chars == kMaxNameChars) break;
    utf8::append(out, c);
    ++chars;
  }
  // A cut that ends right after a joining space leaves it at the end.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Status deserialize_platform(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
  std::string kept;
  // Filtering is per byte, so every byte of a non-ASCII character is dropped; the 16 limit counts
  // kept bytes before trimming, leading spaces included.
  for (char c : v.text()) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
                c == '.';
    if (!keep) continue;
    kept += c;
    if (kept.size() == 16) break;
  }
  // Example: "  Ubuntu 22.04 LTS" keeps "  Ubuntu 22.04 L" at 16 bytes, which trims to "Ubuntu
  // 22.04 L"; input of only spaces or symbols gives none.
  size_t start = kept.find_first_not_of(' ');
  if (start == std::string::npos) {
    out.reset();
    return {};
  }
  size_t end = kept.find_last_not_of(' ');
  out = kept.substr(start, end - start + 1);
  return {};
}

Status read_json(const json::Value& v, Os& out) {
  auto name = json::read_open_name(v);
  if (!name) return tl::unexpected(std::move(name.error()));
  // Names with no match, "Unknown" included, leave Unknown, so an OS name from a newer peer does
  // not fail the record.
  out = Os::Unknown;
  for (size_t i = 0; i + 1 < kOsNames.size(); ++i)
    if (kOsNames[i] == *name) out = static_cast<Os>(i);
  return {};
}

void write_json(json::Writer& w, Os os) { w.string(os_name(os)); }

Status read_json(const json::Value& v, Shown& out) {
  Shown s;
  auto st = json::RecordReader(v, "struct Shown").field("device", s.device).field("screen", s.screen).finish();
  if (!st) return st;
  out = std::move(s);
  return {};
}

void write_json(json::Writer& w, const Shown& s) {
  w.begin_object();
  w.field("device", s.device);
  w.field("screen", s.screen);
  w.end_object();
}

Result<std::optional<Shown>> Shown::deserialize(std::string_view text) {
  return json::from_text<std::optional<Shown>>(text);
}

Status read_json(const json::Value& v, Monitor& out) {
  Monitor m;
  auto s = json::RecordReader(v, "struct Monitor")
               .field_with("name", m.name, &read_clean_name)
               .field("rect", m.rect)
               .field("primary", m.primary)
               .field_or_with("size_mm", m.size_mm, &read_size_mm)
               .field_or_with("scale", m.scale, &read_scale)
               .field("shows", m.shows)
               .finish();
  if (!s) return s;
  out = std::move(m);
  return {};
}

void write_json(json::Writer& w, const Monitor& m) {
  w.begin_object();
  w.field("name", m.name);
  w.field("rect", m.rect);
  w.field("primary", m.primary);
  if (m.size_mm) {
    w.key("size_mm");
    w.begin_array();
    w.u64((*m.size_mm)[0]);
    w.u64((*m.size_mm)[1]);
    w.end_array();
  }
  // A scale that is not a number would be written as null, which no reader takes.
  w.field("scale", std::isfinite(m.scale) ? m.scale : 1.0f);
  if (m.shows) w.field("shows", *m.shows);
  w.end_object();
}

void Monitor::serialize(json::Writer& w, const std::vector<Monitor>& list) { w.value(list); }

Status Monitor::read_list(const json::Value& v, std::vector<Monitor>& out) { return json::read(v, out); }

Result<std::vector<Monitor>> Monitor::deserialize(std::string_view text) {
  return json::from_text<std::vector<Monitor>>(text);
}

Status read_json(const json::Value& v, DeviceInfo& out) {
  DeviceInfo d;
  // Only id, name, os and monitors are read with field; every other key uses field_or or
  // field_or_with, matching the writer, which leaves those keys out when false or empty.
  auto s = json::RecordReader(v, "struct DeviceInfo")
               .field("id", d.id)
               .field_with("name", d.name, &read_clean_name)
               .field("os", d.os)
               .field_with("monitors", d.monitors, &Monitor::read_list)
               .field_or("app_version", d.app_version)
               .field_or("updates_when_asked", d.updates_when_asked)
               .field_or("mirroring", d.mirroring)
               .field_or("mirrors_relayed", d.mirrors_relayed)
               .field_or("extending", d.extending)
               .field_or("takes_screen", d.takes_screen)
               .field_or("wants_clipboard", d.wants_clipboard)
               .field_or_with("shared_screens", d.shared_screens, &Monitor::read_list)
               .field_or("accepts_input", d.accepts_input)
               .field_or("shape", d.shape)
               .field_or("keyboard_languages", d.keyboard_languages)
               .field_or("rich_clipboard", d.rich_clipboard)
               .field_or("long_text", d.long_text)
               .field_or("compact_lanes", d.compact_lanes)
               .field_or_with("platform", d.platform, &deserialize_platform)
               .field_or("battery", d.battery)
               .field_or("charging", d.charging)
               .field_or("laser", d.laser)
               .field_or("privacy", d.privacy)
               .field_or("notifications", d.notifications)
               .field_or("notification_icons", d.notification_icons)
               .field_or("windows", d.windows)
               .field_or("shares_internet", d.shares_internet)
               .field_or("clipboard_off", d.clipboard_off)
               .field_or("copies_folders", d.copies_folders)
               .field_or("takes_files", d.takes_files)
               .field_or("resumes_files", d.resumes_files)
               .field_or_with("wake", d.wake, &wake::Wake::deserialize_list)
               .finish();
  if (!s) return s;
  out = std::move(d);
  return {};
}

void write_json(json::Writer& w, const DeviceInfo& d) {
  // Flags are written only when true, so a record with every flag off stays short; mirroring is
  // the one boolean always written.
  auto flag = [&](std::string_view key, bool on) {
    if (on) w.field(key, true);
  };
  w.begin_object();
  w.field("id", d.id);
  w.field("name", d.name);
  w.field("os", d.os);
  w.field("monitors", d.monitors);
  w.field("app_version", d.app_version);
  flag("updates_when_asked", d.updates_when_asked);
  w.field("mirroring", d.mirroring);
  flag("mirrors_relayed", d.mirrors_relayed);
  flag("extending", d.extending);
  flag("takes_screen", d.takes_screen);
  flag("wants_clipboard", d.wants_clipboard);
  if (!d.shared_screens.empty()) w.field("shared_screens", d.shared_screens);
  flag("accepts_input", d.accepts_input);
  // Shape 0 is left out, the same as its default.
  if (d.shape != 0) w.field("shape", d.shape);
  if (!d.keyboard_languages.empty()) w.field("keyboard_languages", d.keyboard_languages);
  flag("rich_clipboard", d.rich_clipboard);
  flag("long_text", d.long_text);
  flag("compact_lanes", d.compact_lanes);
  w.field("platform", d.platform);
  if (d.battery) w.field("battery", *d.battery);
  flag("charging", d.charging);
  flag("laser", d.laser);
  flag("privacy", d.privacy);
  flag("notifications", d.notifications);
  flag("notification_icons", d.notification_icons);
  flag("windows", d.windows);
  flag("shares_internet", d.shares_internet);
  flag("clipboard_off", d.clipboard_off);
  flag("copies_folders", d.copies_folders);
  flag("takes_files", d.takes_files);
  flag("resumes_files", d.resumes_files);
  if (!d.wake.empty()) w.field("wake", d.wake);
  w.end_object();
}

// Appends to out and never clears it, so a caller can build a larger text around the record.
void DeviceInfo::serialize(std::string& out, const DeviceInfo& d) {
  json::Writer w;
  write_json(w, d);
  out += w.str();
}

Result<DeviceInfo> DeviceInfo::deserialize(std::string_view text) { return json::from_text<DeviceInfo>(text); }

// Every field not copied here keeps its default: no monitors, no flags and no wake entries reach
// the stranger.
DeviceInfo DeviceInfo::for_strangers(const DeviceInfo& d) {
  DeviceInfo out;
  out.id = d.id;
  out.name = d.name;
  out.os = d.os;
  out.platform = d.platform;
  out.app_version = d.app_version;
  return out;
}

// Monitors, name and the rest are kept; only what offers use to a peer is switched off, and
// clipboard_off is set to true because it reports the clipboard as off rather than offering it.
DeviceInfo DeviceInfo::while_stopped(const DeviceInfo& d) {
  DeviceInfo out = d;
  out.accepts_input = false;
  out.takes_screen = false;
  out.takes_files = false;
  out.shares_internet = false;
  out.shared_screens.clear();
  out.clipboard_off = true;
  return out;
}

}  // namespace marrowvane_core::device
