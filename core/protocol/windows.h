// Window lists for a phone that watches this computer, and notifications from a phone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {
class Value;
class Writer;
}  // namespace marrowvane_core::json

namespace marrowvane_core::protocol {

// Window titles and application names: the first 200 characters, control characters turned
// into spaces, white space trimmed at both ends.
std::string clip_window_text(std::string_view text);
inline constexpr size_t kMaxWindowTextChars = 200;

struct WindowEntry {
  // Opaque to the receiver; names the window in RaiseWindow.
  uint64_t id = 0;
  std::string app;
  std::string title;
  bool minimized = false;
  bool front = false;
  // The name of a WindowIcon in the same message.
  std::optional<std::string> icon;
  bool operator==(const WindowEntry&) const = default;
};

struct WindowIcon {
  std::string name;
  std::vector<uint8_t> png;
  bool operator==(const WindowIcon&) const = default;
};

namespace window_text {
inline constexpr std::string_view kNotWatching = "Only a phone watching this computer's screen can see its windows.";
inline constexpr std::string_view kCouldNotList = "This computer could not list its windows.";
}  // namespace window_text

namespace body {

struct Windows {
  std::vector<WindowEntry> windows;
  // Only in a refusal, with empty lists.
  std::optional<std::string> reason;
  std::vector<WindowIcon> icons;
  bool operator==(const Windows&) const = default;
};

struct RaiseWindow {
  uint64_t id = 0;
  bool operator==(const RaiseWindow&) const = default;
};

struct Notification {
  std::string key;
  std::string app;
  std::string title;
  std::string body;
  // Milliseconds since the Unix epoch by the phone's clock; 0 when unknown.
  uint64_t when_ms = 0;
  bool can_reply = false;
  // The key of a NotificationIcon.
  std::optional<std::string> icon;
  bool operator==(const Notification&) const = default;
};

struct NotificationIcon {
  std::string key;
  std::vector<uint8_t> png;
  bool operator==(const NotificationIcon&) const = default;
};

struct NotificationGone {
  std::string key;
  bool operator==(const NotificationGone&) const = default;
};

struct NotificationReply {
  std::string key;
  std::string text;
  bool operator==(const NotificationReply&) const = default;
};

struct NotificationDismiss {
  std::string key;
  bool operator==(const NotificationDismiss&) const = default;
};

Status read_json(const json::Value& v, Windows& out);
void write_json(json::Writer& w, const Windows& b);
Status read_json(const json::Value& v, RaiseWindow& out);
void write_json(json::Writer& w, const RaiseWindow& b);
Status read_json(const json::Value& v, Notification& out);
void write_json(json::Writer& w, const Notification& b);
Status read_json(const json::Value& v, NotificationIcon& out);
void write_json(json::Writer& w, const NotificationIcon& b);
Status read_json(const json::Value& v, NotificationGone& out);
void write_json(json::Writer& w, const NotificationGone& b);
Status read_json(const json::Value& v, NotificationReply& out);
void write_json(json::Writer& w, const NotificationReply& b);
Status read_json(const json::Value& v, NotificationDismiss& out);
void write_json(json::Writer& w, const NotificationDismiss& b);

}  // namespace body

Status read_json(const json::Value& v, WindowEntry& out);
void write_json(json::Writer& w, const WindowEntry& e);
Status read_json(const json::Value& v, WindowIcon& out);
void write_json(json::Writer& w, const WindowIcon& i);

}  // namespace marrowvane_core::protocol
