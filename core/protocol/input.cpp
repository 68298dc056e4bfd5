/*
 * Converts pointer, keyboard and desktop records and message bodies to and from JSON. Each body
 * has a read_json built on RecordReader and a write_json that writes one object; writers leave out
 * absent optionals and zero shapes, and readers turn those missing keys back into none or the
 * default, so a written body reads back equal. DeskShowing travels as a bare string, looked up in
 * the same name table in both directions.
 */
#include "core/protocol/input.h"

#include <array>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

namespace {
// Ordered as the DeskShowing values, since reading casts the matched index straight to the enum.
constexpr std::array<std::string_view, 3> kDeskNames = {"desktop", "lock_screen", "prompt"};
}  // namespace

// The modulo keeps any enum value inside the three-name table.
std::string_view name(DeskShowing showing) { return kDeskNames[static_cast<size_t>(showing) % kDeskNames.size()]; }

Status read_json(const json::Value& v, Point& out) {
  return json::RecordReader(v, "struct Point").field("x", out.x).field("y", out.y).finish();
}

void write_json(json::Writer& w, const Point& p) {
  w.begin_object();
  w.field("x", p.x);
  w.field("y", p.y);
  w.end_object();
}

Status read_json(const json::Value& v, LockKeys& out) {
  // A missing caps or num reads as none, matching the writer, which leaves out unknown states.
  return json::RecordReader(v, "struct LockKeys").field("caps", out.caps).field("num", out.num).finish();
}

void write_json(json::Writer& w, const LockKeys& k) {
  w.begin_object();
  if (k.caps) w.field("caps", *k.caps);
  if (k.num) w.field("num", *k.num);
  w.end_object();
}

Status read_json(const json::Value& v, DeskShowing& out) {
  // Only one of the three names is accepted; an unknown name fails with read_variant's error.
  auto var = json::read_variant(v, kDeskNames, "enum DeskShowing");
  if (!var) return tl::unexpected(std::move(var.error()));
  // Refuses a name that carries a payload, since each desk state is a plain string.
  if (auto s = json::expect_unit(*var); !s) return s;
  // Valid only while kDeskNames stays in enum order.
  out = static_cast<DeskShowing>(var->index);
  return {};
}

void write_json(json::Writer& w, DeskShowing d) { w.string(name(d)); }

namespace body {

Status read_json(const json::Value& v, Enter& out) {
  // locks reads as none when missing; shape keeps its default 0 when missing.
  return json::RecordReader(v, "struct variant Message::Enter")
      .field("x", out.x)
      .field("y", out.y)
      .field("locks", out.locks)
      .field_or("shape", out.shape)
      .finish();
}

void write_json(json::Writer& w, const Enter& b) {
  w.begin_object();
  w.field("x", b.x);
  w.field("y", b.y);
  if (b.locks) w.field("locks", *b.locks);
  // A zero shape is left out and reads back as 0 through field_or.
  if (b.shape != 0) w.field("shape", b.shape);
  w.end_object();
}

Status read_json(const json::Value& v, PointerAt& out) {
  return json::RecordReader(v, "struct variant Message::PointerAt").field("device", out.device).finish();
}

void write_json(json::Writer& w, const PointerAt& b) {
  w.begin_object();
  w.field("device", b.device);
  w.end_object();
}

Status read_json(const json::Value& v, MouseMove& out) {
  // seq may be missing although the writer always sends it; a missing key leaves the default 0.
  return json::RecordReader(v, "struct variant Message::MouseMove")
      .field("x", out.x)
      .field("y", out.y)
      .field_or("seq", out.seq)
      .field_or("shape", out.shape)
      .finish();
}

void write_json(json::Writer& w, const MouseMove& b) {
  w.begin_object();
  w.field("x", b.x);
  w.field("y", b.y);
  w.field("seq", b.seq);
  if (b.shape != 0) w.field("shape", b.shape);
  w.end_object();
}

Status read_json(const json::Value& v, MouseRelMove& out) {
  // As with MouseMove, seq is optional on reading but always written.
  return json::RecordReader(v, "struct variant Message::MouseRelMove")
      .field("dx", out.dx)
      .field("dy", out.dy)
      .field_or("seq", out.seq)
      .finish();
}

void write_json(json::Writer& w, const MouseRelMove& b) {
  w.begin_object();
  w.field("dx", b.dx);
  w.field("dy", b.dy);
  w.field("seq", b.seq);
  w.end_object();
}

Status read_json(const json::Value& v, MouseButton& out) {
  // Both button and down are required.
  return json::RecordReader(v, "struct variant Message::MouseButton")
      .field("button", out.button)
      .field("down", out.down)
      .finish();
}

void write_json(json::Writer& w, const MouseButton& b) {
  w.begin_object();
  w.field("button", b.button);
  w.field("down", b.down);
  w.end_object();
}

Status read_json(const json::Value& v, MouseWheel& out) {
  return json::RecordReader(v, "struct variant Message::MouseWheel").field("dx", out.dx).field("dy", out.dy).finish();
}

void write_json(json::Writer& w, const MouseWheel& b) {
  w.begin_object();
  w.field("dx", b.dx);
  w.field("dy", b.dy);
  w.end_object();
}

Status read_json(const json::Value& v, Key& out) {
  // code and down are required; text, being optional, reads as none when missing.
  return json::RecordReader(v, "struct variant Message::Key")
      .field("code", out.code)
      .field("down", out.down)
      .field("text", out.text)
      .finish();
}

void write_json(json::Writer& w, const Key& b) {
  w.begin_object();
  w.field("code", b.code);
  w.field("down", b.down);
  // Left out when absent, which the optional read turns back into none.
  if (b.text) w.field("text", *b.text);
  w.end_object();
}

Status read_json(const json::Value& v, TypeText& out) {
  return json::RecordReader(v, "struct variant Message::TypeText").field("text", out.text).finish();
}

void write_json(json::Writer& w, const TypeText& b) {
  w.begin_object();
  w.field("text", b.text);
  w.end_object();
}

Status read_json(const json::Value& v, SecureInput& out) {
  constexpr std::string_view kExpecting = "struct variant Message::SecureInput";
  // "app" has no default of its own: a missing key reads as none, but the array form must
  // still hold it (null for none).
  if (v.is_array() && v.items().empty())
    return tl::unexpected(
        json::invalid(v, fmt::format("invalid length 0, expected {} with 1 element", kExpecting)));
  // A non-empty array, such as [null], or an object passes on to the record reader.
  return json::RecordReader(v, kExpecting).field("app", out.app).finish();
}

void write_json(json::Writer& w, const SecureInput& b) {
  w.begin_object();
  w.field("app", b.app);
  w.end_object();
}

Status read_json(const json::Value& v, Desk& out) {
  // showing is required.
  return json::RecordReader(v, "struct variant Message::Desk").field("showing", out.showing).finish();
}

void write_json(json::Writer& w, const Desk& b) {
  w.begin_object();
  w.field("showing", b.showing);
  w.end_object();
}

Status read_json(const json::Value& v, InputRefused& out) {
  // reason is required and always written.
  return json::RecordReader(v, "struct variant Message::InputRefused").field("reason", out.reason).finish();
}

void write_json(json::Writer& w, const InputRefused& b) {
  w.begin_object();
  w.field("reason", b.reason);
  w.end_object();
}

Status read_json(const json::Value& v, Laser& out) {
  // All three keys are required, and the writer always sends them.
  return json::RecordReader(v, "struct variant Message::Laser")
      .field("x", out.x)
      .field("y", out.y)
      .field("on", out.on)
      .finish();
}

void write_json(json::Writer& w, const Laser& b) {
  w.begin_object();
  w.field("x", b.x);
  w.field("y", b.y);
  w.field("on", b.on);
  w.end_object();
}

}  // namespace body
}  // namespace marrowvane_core::protocol
