// What a computer tells its peers about itself: the device record, its screens and the
// cleaning applied to names that arrive from other computers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/geometry.h"
#include "core/wake.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::device {

// The operating system family. A name this build does not know reads as Unknown.
enum class Os : uint8_t { MacOs, Windows, Linux, Unknown };

std::string_view os_name(Os os);

// Which screen of which computer a monitor is showing.
struct Shown {
  std::string device;
  uint32_t screen = 0;

  // Null gives none.
  static Result<std::optional<Shown>> deserialize(std::string_view text);
  bool operator==(const Shown&) const = default;
};

struct Monitor {
  std::string name;
  geometry::RawRect rect;
  bool primary = false;
  // Physical width and height in millimetres.
  std::optional<std::array<uint16_t, 2>> size_mm;
  // Pixels per point; kept within 0.25..8 on reading.
  float scale = 1.0f;
  std::optional<Shown> shows;

  static constexpr float kMinScale = 0.25f;
  static constexpr float kMaxScale = 8.0f;

  // Write and read a list of monitors (the "monitors" and "shared_screens" values).
  static void serialize(json::Writer& w, const std::vector<Monitor>& list);
  static Result<std::vector<Monitor>> deserialize(std::string_view text);
  static Status read_list(const json::Value& v, std::vector<Monitor>& out);
  bool operator==(const Monitor&) const = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  Os os = Os::Unknown;
  std::vector<Monitor> monitors;
  std::string app_version;
  bool updates_when_asked = false;
  bool mirroring = false;
  bool mirrors_relayed = false;
  bool extending = false;
  bool takes_screen = false;
  bool wants_clipboard = false;
  std::vector<Monitor> shared_screens;
  bool accepts_input = false;
  // Goes up by one each time the computer takes a new list of its monitors.
  uint64_t shape = 0;
  std::vector<std::string> keyboard_languages;
  bool rich_clipboard = false;
  bool long_text = false;
  bool compact_lanes = false;
  std::optional<std::string> platform;
  std::optional<uint8_t> battery;
  bool charging = false;
  bool laser = false;
  bool privacy = false;
  bool notifications = false;
  bool notification_icons = false;
  bool windows = false;
  bool shares_internet = false;
  bool clipboard_off = false;
  bool copies_folders = false;
  bool takes_files = false;
  bool resumes_files = false;
  std::vector<wake::Wake> wake;

  // Appends the record as one compact JSON object.
  static void serialize(std::string& out, const DeviceInfo& d);
  static Result<DeviceInfo> deserialize(std::string_view text);
  // The copy shown to a computer that does not trust this one yet: id, name, os, platform
  // and app_version only.
  static DeviceInfo for_strangers(const DeviceInfo& d);
  // The record peers see while sharing with every peer is stopped: it offers nothing to use.
  static DeviceInfo while_stopped(const DeviceInfo& d);
  bool operator==(const DeviceInfo&) const = default;
};

// Cleans a computer or screen name from another computer: drops invisible format
// characters, turns control characters into spaces, collapses white space and keeps at most
// 64 characters. Never fails; the result may be empty.
std::string clip_name(std::string_view text);
inline constexpr size_t kMaxNameChars = 64;

// What a name looks like to a reader: cleaned, invisible joiners and variation selectors
// dropped, lower-cased, and each character replaced by its Unicode confusable prototype, so
// that "paypa1" and "PayPal" share one skeleton.
std::string confusable_skeleton(std::string_view text);
// Whether two names would look the same: equal, non-empty skeletons.
bool looks_alike(std::string_view a, std::string_view b);

// A computer by its id and the name it goes by.
struct Named {
  std::string_view id;
  std::string_view name;
};
// A name with its computer's key, "{} · key {}": how texts tell two computers of one name apart.
std::string with_key(std::string_view name, std::string_view id);
// A computer's name as texts show it: with its key when another computer among `others` (this
// one included, when it is there) has a name that looks the same, else as it is.
std::string told_apart(std::string_view id, std::string_view name, std::span<const Named> others);

// The English name of a keyboard-language tag's base language ("en-US" -> "English"), or the
// tag unchanged when its base is not one this build names.
std::string language_name(std::string_view tag);
// The tag, when no entry of the list shares its base language; none for an absent or empty
// list.
std::optional<std::string> missing_language(std::string_view tag,
                                            const std::optional<std::vector<std::string>>& list);

// The "platform" value: keeps ASCII letters, digits, space, "-" and "." up to 16 of them,
// trimmed; null or nothing left gives none.
Status deserialize_platform(const json::Value& v, std::optional<std::string>& out);

Status read_json(const json::Value& v, Os& out);
void write_json(json::Writer& w, Os os);
Status read_json(const json::Value& v, Shown& out);
void write_json(json::Writer& w, const Shown& s);
Status read_json(const json::Value& v, Monitor& out);
void write_json(json::Writer& w, const Monitor& m);
Status read_json(const json::Value& v, DeviceInfo& out);
void write_json(json::Writer& w, const DeviceInfo& d);

}  // namespace marrowvane_core::device
