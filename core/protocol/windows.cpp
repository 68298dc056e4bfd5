/*
 * Reads and writes the JSON bodies for window lists, window raising and phone notifications, and
 * cleans window text received from the peer. Every reader fills a local value and moves it into
 * out only when the whole record reads, so a failure leaves out unchanged. Writers leave out false
 * flags, absent icons, empty icon lists and an absent reason, and the flags and the icon list are
 * read back with field_or. Icon images travel as base64 through serialize_base64 and
 * deserialize_base64, and a shared pair of templates handles the bodies that carry only a key.
 */
#include "core/protocol/windows.h"

#include "core/json/json.h"
#include "core/protocol/base64.h"
#include "core/utf8.h"

namespace marrowvane_core::protocol {

namespace {

// Used for the app and title of a WindowEntry, so text from the peer is clipped as it is read;
// write_json does not clip.
Status read_window_text(const json::Value& v, std::string& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a string"));
  out = clip_window_text(v.text());
  return {};
}

}  // namespace

std::string clip_window_text(std::string_view text) {
  std::string out;
  // 200 characters take at most 4 bytes each in UTF-8, so 800 bytes is the most the result can
  // need; shorter input reserves only its own size.
  out.reserve(std::min(text.size(), kMaxWindowTextChars * 4));
  // Byte length of `out` up to the last character that is not white space.
  size_t keep = 0;
  size_t chars = 0;
  // chars grows on every pass, including leading white space skipped by continue, so leading
  // spaces use up the 200: 250 spaces then "x" gives an empty string.
  for (size_t i = 0; i < text.size() && chars < kMaxWindowTextChars; ++chars) {
    char32_t c = utf8::next(text, i);
    // A control character becomes a space before the white-space tests, so one between two words
    // stays as a single space while one at either end is trimmed like other white space.
    if (utf8::is_control(c)) c = U' ';
    if (out.empty() && utf8::is_white_space(c)) continue;  // leading white space
    utf8::append(out, c);
    if (!utf8::is_white_space(c)) keep = out.size();
  }
  // Cuts trailing white space; text made only of white space leaves keep at 0 and ends empty.
  out.resize(keep);
  return out;
}

// app must be present and is clipped; title is clipped too but read through field_or_with, and the
// two flags through field_or.
Status read_json(const json::Value& v, WindowEntry& out) {
  WindowEntry e;
  auto s = json::RecordReader(v, "struct WindowEntry")
               .field("id", e.id)
               .field_with("app", e.app, &read_window_text)
               .field_or_with("title", e.title, &read_window_text)
               .field_or("minimized", e.minimized)
               .field_or("front", e.front)
               .field("icon", e.icon)
               .finish();
  if (!s) return s;
  out = std::move(e);
  return {};
}

// title is written even when empty, while minimized and front appear only when true.
void write_json(json::Writer& w, const WindowEntry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("app", e.app);
  w.field("title", e.title);
  if (e.minimized) w.field("minimized", true);
  if (e.front) w.field("front", true);
  if (e.icon) w.field("icon", *e.icon);
  w.end_object();
}

Status read_json(const json::Value& v, WindowIcon& out) {
  WindowIcon i;
  auto s = json::RecordReader(v, "struct WindowIcon")
               .field("name", i.name)
               .field_with("png", i.png, &deserialize_base64)
               .finish();
  if (!s) return s;
  out = std::move(i);
  return {};
}

void write_json(json::Writer& w, const WindowIcon& i) {
  w.begin_object();
  w.field("name", i.name);
  // The PNG bytes are written as a key followed by a base64 string value rather than through
  // field().
  w.key("png");
  serialize_base64(w, i.png);
  w.end_object();
}

namespace body {

// icons goes through field_or, matching write_json, which drops an empty icon list.
Status read_json(const json::Value& v, Windows& out) {
  Windows b;
  auto s = json::RecordReader(v, "struct variant Message::Windows")
               .field("windows", b.windows)
               .field("reason", b.reason)
               .field_or("icons", b.icons)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

void write_json(json::Writer& w, const Windows& b) {
  w.begin_object();
  w.field("windows", b.windows);
  if (b.reason) w.field("reason", *b.reason);
  if (!b.icons.empty()) w.field("icons", b.icons);
  w.end_object();
}

Status read_json(const json::Value& v, RaiseWindow& out) {
  RaiseWindow b;
  auto s = json::RecordReader(v, "struct variant Message::RaiseWindow").field("id", b.id).finish();
  if (!s) return s;
  // RaiseWindow holds only an id, so it is copied rather than moved.
  out = b;
  return {};
}

void write_json(json::Writer& w, const RaiseWindow& b) {
  w.begin_object();
  w.field("id", b.id);
  w.end_object();
}

// when_ms and can_reply go through field_or, while write_json below always writes both, even as 0
// and false.
Status read_json(const json::Value& v, Notification& out) {
  Notification b;
  auto s = json::RecordReader(v, "struct variant Message::Notification")
               .field("key", b.key)
               .field("app", b.app)
               .field("title", b.title)
               .field("body", b.body)
               .field_or("when_ms", b.when_ms)
               .field_or("can_reply", b.can_reply)
               .field("icon", b.icon)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

void write_json(json::Writer& w, const Notification& b) {
  w.begin_object();
  w.field("key", b.key);
  w.field("app", b.app);
  w.field("title", b.title);
  w.field("body", b.body);
  w.field("when_ms", b.when_ms);
  w.field("can_reply", b.can_reply);
  if (b.icon) w.field("icon", *b.icon);
  w.end_object();
}

Status read_json(const json::Value& v, NotificationIcon& out) {
  NotificationIcon b;
  auto s = json::RecordReader(v, "struct variant Message::NotificationIcon")
               .field("key", b.key)
               .field_with("png", b.png, &deserialize_base64)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

void write_json(json::Writer& w, const NotificationIcon& b) {
  w.begin_object();
  w.field("key", b.key);
  w.key("png");
  serialize_base64(w, b.png);
  w.end_object();
}

namespace {

// Shared by the bodies whose only member is key; expecting is handed to RecordReader just as the
// other readers hand over their variant names.
template <class Body>
Status read_key_only(const json::Value& v, Body& out, std::string_view expecting) {
  Body b;
  auto s = json::RecordReader(v, expecting).field("key", b.key).finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

template <class Body>
void write_key_only(json::Writer& w, const Body& b) {
  w.begin_object();
  w.field("key", b.key);
  w.end_object();
}

}  // namespace

// NotificationGone and NotificationDismiss carry the same single key and differ only in the name
// given to the reader.
Status read_json(const json::Value& v, NotificationGone& out) {
  return read_key_only(v, out, "struct variant Message::NotificationGone");
}
void write_json(json::Writer& w, const NotificationGone& b) { write_key_only(w, b); }
Status read_json(const json::Value& v, NotificationDismiss& out) {
  return read_key_only(v, out, "struct variant Message::NotificationDismiss");
}
void write_json(json::Writer& w, const NotificationDismiss& b) { write_key_only(w, b); }

Status read_json(const json::Value& v, NotificationReply& out) {
  NotificationReply b;
  auto s = json::RecordReader(v, "struct variant Message::NotificationReply")
               .field("key", b.key)
               .field("text", b.text)
               .finish();
  if (!s) return s;
  out = std::move(b);
  return {};
}

void write_json(json::Writer& w, const NotificationReply& b) {
  w.begin_object();
  w.field("key", b.key);
  w.field("text", b.text);
  w.end_object();
}

}  // namespace body

}  // namespace marrowvane_core::protocol
