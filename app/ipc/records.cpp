/*
 * Converts the records and tagged choices declared in records.h to and from JSON, one read_json
 * and one write_json for each type. The name tables near the top give each choice the spelling of
 * its kinds in kind order. The read helpers and the codec functions turn a name or a one-key
 * tagged object back into a kind and its payload. Every reader fills a local value and copies it
 * into `out` only when every step succeeds, so on failure the caller's value is left as it was.
 * Each writer emits the form its reader accepts, apart from paths, which are written as lossy
 * UTF-8.
 */
#include "app/ipc/records.h"

#include <array>
#include <cmath>

#include "app/ipc/codec.h"
#include "core/json/json.h"
#include "core/protocol/readable.h"

namespace marrowvane::ipc {

namespace json = mc::json;
using json::RecordReader;
using json::Value;
using json::Writer;

namespace {

// Each table lists names in the order of its enum's values, because the kind is cast from or to
// the index in the table; reordering either one alone would swap kinds on the wire.
constexpr std::array<std::string_view, 5> kTransferNames = {"offered", "moving", "done", "failed", "skipped"};
constexpr std::array<std::string_view, 2> kDirectionNames = {"out", "in"};
constexpr std::array<std::string_view, 4> kActionErrorNames = {"forget", "invite", "distrusted", "save"};
constexpr std::array<std::string_view, 3> kCaptureNames = {"Ready", "PermissionMissing", "Unsupported"};
constexpr std::array<std::string_view, 2> kReadinessNames = {"Ready", "Unsupported"};
constexpr std::array<std::string_view, 3> kBluetoothNames = {"Ready", "Off", "Unavailable"};
constexpr std::array<std::string_view, 5> kStateNames = {"Current", "Found", "Ready", "Working", "Failed"};
constexpr std::array<std::string_view, 4> kSystemProxyNames = {"Off", "On", "Unsupported", "Failed"};
constexpr std::array<std::string_view, 4> kForwardNames = {"Off", "Waiting", "Listening", "Failed"};
constexpr std::array<std::string_view, 7> kReportNames = {"Writing", "Saved",   "Failed", "Sending",
                                                          "Sent",    "NotSent", "Stopped"};

// Looks up the wire name of an enum value by its numeric index; the modulo keeps the index inside
// the table, so a value of 7 in a five-name table gives names[2] instead of reading past the end.
template <class E, size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E e) {
  return names[static_cast<size_t>(e) % N];
}

using codec::failed;

// A choice whose data-carrying alternatives (bits of `with_text`) hold one text.
template <class Kind, size_t N>
mc::Status read_text_choice(const Value& v, const std::array<std::string_view, N>& names, uint64_t with_text,
                            std::string_view expecting, Kind& kind, std::string& text) {
  // Bit i of `with_text` marks alternative i as carrying a payload; for TransferState, 0b11000
  // sets bits 3 and 4, which are failed and skipped.
  auto var = codec::read_choice(v, names, with_text, expecting);
  if (!var) return failed(std::move(var.error()));
  // Reading into a local first means that a bad payload leaves both `kind` and `text` unchanged,
  // and a kind without text resets `text` to empty.
  std::string got;
  if (codec::has_data(with_text, var->index))
    if (auto s = json::read(*var->payload, got); !s) return s;
  kind = static_cast<Kind>(var->index);
  text = std::move(got);
  return {};
}

// A kind with no data is a bare JSON string such as "done"; a kind with data is written by
// write_tagged_text with the text as its payload.
void write_text_choice(Writer& w, std::string_view name, bool with_text, std::string_view text) {
  if (with_text)
    codec::write_tagged_text(w, name, text);
  else
    w.string(name);
}

// Paths go through a std::string, so the reader takes whatever text the writer produced, including
// any U+FFFD that write_path put in place of bytes that are not UTF-8.
mc::Status read_path(const Value& v, fs::path& out) {
  std::string s;
  if (auto r = json::read(v, s); !r) return r;
  out = fs::path(std::move(s));
  return {};
}

// A record of a few values given as an array of exactly that many.
mc::Status check_tuple(const Value& v, size_t n) {
  // The expectation text is built first because both error paths use it; for n = 3 a two-item
  // array fails with "invalid length 2, expected a tuple of size 3".
  std::string expecting = fmt::format("a tuple of size {}", n);
  if (!v.is_array()) return failed(json::invalid_type(v, expecting));
  if (v.items().size() != n)
    return failed(json::invalid(v, fmt::format("invalid length {}, expected {}", v.items().size(), expecting)));
  return {};
}

}  // namespace

// An empty optional and a point with a NaN or infinite coordinate are both written as null, so the
// output never holds a number that the reader would refuse.
void write_point(Writer& w, const std::optional<mc::protocol::Point>& p) {
  if (p && std::isfinite(p->x) && std::isfinite(p->y))
    w.value(*p);
  else
    w.null();
}

// Native path bytes are converted lossily, so a path that is not valid UTF-8 reads back as a
// different path.
void write_path(Writer& w, const fs::path& p) { w.string(codec::lossy_utf8(p.native())); }

// ---- Connections ----

mc::Status read_json(const Value& v, AuthFailure& out) {
  // AuthFailure is positional, [name, refusal, at_ms], and the reads below must follow the same
  // order as the writes in write_json.
  if (auto s = check_tuple(v, 3); !s) return s;
  AuthFailure got;
  if (auto s = json::read(v.items()[0], got.name); !s) return s;
  if (auto s = json::read(v.items()[1], got.refusal); !s) return s;
  if (auto s = json::read(v.items()[2], got.at_ms); !s) return s;
  out = std::move(got);
  return {};
}

void write_json(Writer& w, const AuthFailure& a) {
  w.begin_array();
  w.value(a.name);
  w.value(a.refusal);
  w.value(a.at_ms);
  w.end_array();
}

// ---- Clipboard and transfers ----

std::string TransferState::readable(bool alternate) const {
  // These capitalised names serve only the log text; the wire names stay in kTransferNames.
  static constexpr std::array<std::string_view, 5> kReadable = {"Offered", "Moving", "Done", "Failed", "Skipped"};
  auto name = name_of(kReadable, kind);
  // Only failed and skipped carry text; the other kinds print their bare name.
  if (kind != Kind::failed && kind != Kind::skipped) return std::string(name);
  std::string quoted = mc::protocol::readable::text(why);
  // NUL has a short escape of its own in this notation.
  for (size_t at = 0; (at = quoted.find("\\u{0}", at)) != std::string::npos;) quoted.replace(at, 5, "\\0");
  // The alternate form puts the quoted text on its own line, indented four spaces and followed by
  // a comma, for example Failed(\n    "disk full",\n).
  if (alternate) return fmt::format("{}(\n    {},\n)", name, quoted);
  return fmt::format("{}({})", name, quoted);
}

mc::Status read_json(const Value& v, TransferState& out) {
  return read_text_choice(v, kTransferNames, 0b11000, "enum TransferState", out.kind, out.why);
}

void write_json(Writer& w, const TransferState& t) {
  // The writer's test must agree with the 0b11000 mask in the reader, or a written payload would
  // be refused or a needed one left out.
  bool text = t.kind == TransferState::Kind::failed || t.kind == TransferState::Kind::skipped;
  write_text_choice(w, name_of(kTransferNames, t.kind), text, t.why);
}

mc::Status read_json(const Value& v, ClipDirection& out) {
  return json::read_unit_enum(v, kDirectionNames, "enum ClipDirection", out);
}

void write_json(Writer& w, ClipDirection d) { w.string(name_of(kDirectionNames, d)); }

mc::Status read_json(const Value& v, ClipEntry& out) {
  ClipEntry got;
  // The fields are listed in the same order that write_json emits them; can_copy is the only one
  // read through field_or.
  auto s = RecordReader(v, "struct ClipEntry")
               .field("id", got.id)
               .field("when_ms", got.when_ms)
               .field("direction", got.direction)
               .field("peer", got.peer)
               .field("peer_name", got.peer_name)
               .field("what", got.what)
               .field("detail", got.detail)
               .field("state", got.state)
               .field_or("can_copy", got.can_copy)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const ClipEntry& e) {
  w.begin_object();
  w.field("id", e.id);
  w.field("when_ms", e.when_ms);
  w.field("direction", e.direction);
  w.field("peer", e.peer);
  w.field("peer_name", e.peer_name);
  w.field("what", e.what);
  w.field("detail", e.detail);
  w.field("state", e.state);
  w.field("can_copy", e.can_copy);
  w.end_object();
}

mc::Status read_json(const Value& v, Unsaved& out) {
  Unsaved got;
  // dir is read through read_path because fs::path has no JSON reader of its own here.
  auto s = RecordReader(v, "struct Unsaved")
               .field_with("dir", got.dir, &read_path)
               .field("line", got.line)
               .field("since_ms", got.since_ms)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Unsaved& u) {
  w.begin_object();
  // The key is written separately because the value comes from write_path, not from a field
  // overload.
  w.key("dir");
  write_path(w, u.dir);
  w.field("line", u.line);
  w.field("since_ms", u.since_ms);
  w.end_object();
}

mc::Status read_json(const Value& v, ActionError& out) {
  // Mask 0b1111 gives every one of the four kinds a text payload, which matches the writer below,
  // since it always writes the tagged form.
  return read_text_choice(v, kActionErrorNames, 0b1111, "enum ActionError", out.kind, out.text);
}

void write_json(Writer& w, const ActionError& e) {
  codec::write_tagged_text(w, name_of(kActionErrorNames, e.kind), e.text);
}

// ---- Screens, cables and watching ----

mc::Status read_json(const Value& v, Capture& out) {
  // Bits 1 and 2 mark PermissionMissing and Unsupported as carrying data; the last mask sets only
  // bit 1, the one kind whose payload is read below as an object.
  auto var = codec::read_choice(v, kCaptureNames, 0b110, "enum Capture", 0b010);
  if (!var) return failed(std::move(var.error()));
  // The text starts empty here rather than with the struct's default "Not checked yet.", so a
  // Ready or PermissionMissing value read back keeps no stale reason.
  Capture got{static_cast<Capture::Kind>(var->index), {}, {}, {}};
  if (got.kind == Capture::Kind::PermissionMissing) {
    auto s = RecordReader(*var->payload, "struct variant Capture::PermissionMissing")
                 .field("name", got.name)
                 .field("help", got.help)
                 .finish();
    if (!s) return s;
  } else if (got.kind == Capture::Kind::Unsupported) {
    if (auto s = json::read(*var->payload, got.text); !s) return s;
  }
  out = std::move(got);
  return {};
}

void write_json(Writer& w, const Capture& c) {
  switch (c.kind) {
    case Capture::Kind::Ready:
      w.string("Ready");
      return;
    case Capture::Kind::PermissionMissing:
      // begin_tagged opens the outer one-key object; the inner object holds the fields, and the
      // two end_object calls close the inner object and then the outer one.
      codec::begin_tagged(w, "PermissionMissing");
      w.begin_object();
      w.field("name", c.name);
      w.field("help", c.help);
      w.end_object();
      w.end_object();
      return;
    case Capture::Kind::Unsupported:
      // Unsupported leaves the switch and is written below with its text.
      break;
  }
  codec::write_tagged_text(w, "Unsupported", c.text);
}

mc::Status read_json(const Value& v, Readiness& out) {
  // Only Unsupported (bit 1) carries a reason, which is the same test the writer applies.
  return read_text_choice(v, kReadinessNames, 0b10, "enum Readiness", out.kind, out.reason);
}

void write_json(Writer& w, const Readiness& r) {
  write_text_choice(w, name_of(kReadinessNames, r.kind), r.kind == Readiness::Kind::Unsupported, r.reason);
}

mc::Status read_json(const Value& v, DriverOffer& out) {
  DriverOffer got;
  // restart is the only field read through field_or.
  auto s = RecordReader(v, "struct DriverOffer")
               .field("installed", got.installed)
               .field("beside", got.beside)
               .field_or("restart", got.restart)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const DriverOffer& d) {
  w.begin_object();
  w.field("installed", d.installed);
  w.field("beside", d.beside);
  w.field("restart", d.restart);
  w.end_object();
}

mc::Status read_json(const Value& v, CableFailure& out) {
  CableFailure got;
  auto s = RecordReader(v, "struct CableFailure").field("name", got.name).field("why", got.why).finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const CableFailure& c) {
  w.begin_object();
  w.field("name", c.name);
  w.field("why", c.why);
  w.end_object();
}

mc::Status read_json(const Value& v, SourceTiming& out) {
  SourceTiming got;
  // The four fields are read in the order write_json writes them.
  auto s = RecordReader(v, "struct SourceTiming")
               .field("capture_ms", got.capture_ms)
               .field("send_ms", got.send_ms)
               .field("bitrate_kbps", got.bitrate_kbps)
               .field("fps", got.fps)
               .finish();
  // SourceTiming holds only numbers and optionals of numbers, so it is copied rather than moved.
  if (s) out = got;
  return s;
}

void write_json(Writer& w, const SourceTiming& t) {
  w.begin_object();
  w.field("capture_ms", t.capture_ms);
  w.field("send_ms", t.send_ms);
  w.field("bitrate_kbps", t.bitrate_kbps);
  w.field("fps", t.fps);
  w.end_object();
}

mc::Status read_json(const Value& v, Incoming& out) {
  Incoming got;
  auto s = RecordReader(v, "struct Incoming")
               .field("stream", got.stream)
               .field("width", got.width)
               .field("height", got.height)
               .field("codec", got.codec)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Incoming& i) {
  w.begin_object();
  w.field("stream", i.stream);
  w.field("width", i.width);
  w.field("height", i.height);
  w.field("codec", i.codec);
  w.end_object();
}

mc::Status read_json(const Value& v, Watching& out) {
  Watching got;
  // The first four fields go through field and the rest through field_or.
  auto s = RecordReader(v, "struct Watching")
               .field("peer", got.peer)
               .field("monitor", got.monitor)
               .field("plan", got.plan)
               .field("dropped", got.dropped)
               .field_or("pointer", got.pointer)
               .field_or("source", got.source)
               .field_or("decode", got.decode)
               .field_or("extended", got.extended)
               .field_or("relayed", got.relayed)
               .field_or("blackout", got.blackout)
               .field_or("blackout_note", got.blackout_note)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Watching& wt) {
  w.begin_object();
  w.field("peer", wt.peer);
  w.field("monitor", wt.monitor);
  w.field("plan", wt.plan);
  w.field("dropped", wt.dropped);
  w.key("pointer");
  // pointer goes through write_point, so a non-finite point becomes null instead of a number the
  // reader would refuse.
  write_point(w, wt.pointer);
  w.field("source", wt.source);
  w.field("decode", wt.decode);
  w.field("extended", wt.extended);
  w.field("relayed", wt.relayed);
  w.field("blackout", wt.blackout);
  w.field("blackout_note", wt.blackout_note);
  w.end_object();
}

mc::Status read_json(const Value& v, MirrorEntry& out) {
  // MirrorEntry is positional, [peer, screen, plan], in the same order as write_json.
  if (auto s = check_tuple(v, 3); !s) return s;
  MirrorEntry got;
  if (auto s = json::read(v.items()[0], got.peer); !s) return s;
  if (auto s = json::read(v.items()[1], got.screen); !s) return s;
  if (auto s = json::read(v.items()[2], got.plan); !s) return s;
  out = std::move(got);
  return {};
}

void write_json(Writer& w, const MirrorEntry& e) {
  w.begin_array();
  w.value(e.peer);
  w.value(e.screen);
  w.value(e.plan);
  w.end_array();
}

// ---- Input asks, presence, notes and updates ----

mc::Status read_json(const Value& v, InputAsk& out) {
  InputAsk got;
  // min_items is given 2, the number of fields listed.
  auto s = RecordReader(v, "struct InputAsk")
               .field("asked_ms", got.asked_ms)
               .field("refused", got.refused)
               .min_items(2)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const InputAsk& a) {
  w.begin_object();
  w.field("asked_ms", a.asked_ms);
  w.field("refused", a.refused);
  w.end_object();
}

mc::Status read_json(const Value& v, BluetoothState& out) {
  return read_text_choice(v, kBluetoothNames, 0b100, "enum BluetoothState", out.kind, out.reason);
}

void write_json(Writer& w, const BluetoothState& b) {
  write_text_choice(w, name_of(kBluetoothNames, b.kind), b.kind == BluetoothState::Kind::Unavailable, b.reason);
}

mc::Status read_json(const Value& v, Note& out) {
  Note got;
  // min_items is given 9, the number of fields listed.
  auto s = RecordReader(v, "struct Note")
               .field("from", got.from)
               .field("phone", got.phone)
               .field("key", got.key)
               .field("app", got.app)
               .field("title", got.title)
               .field("body", got.body)
               .field("when_ms", got.when_ms)
               .field("can_reply", got.can_reply)
               .field("icon", got.icon)
               .min_items(9)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Note& n) {
  w.begin_object();
  w.field("from", n.from);
  w.field("phone", n.phone);
  w.field("key", n.key);
  w.field("app", n.app);
  w.field("title", n.title);
  w.field("body", n.body);
  w.field("when_ms", n.when_ms);
  w.field("can_reply", n.can_reply);
  // icon is left out when unset rather than written as null.
  if (n.icon) w.field("icon", *n.icon);
  w.end_object();
}

// Looks up the name in kStateNames, so the result follows that table's order: "Current" is 0 and
// "Failed" is 4.
mc::Result<State::Kind> State::variant_index(std::string_view name) { return codec::kind_of<Kind>(kStateNames, name); }

mc::Status read_json(const Value& v, State& out) {
  // Bits 1 to 4 mark every kind but Current as carrying data; the last mask, 0b00110, sets the
  // bits of Found and Ready, the two kinds whose payloads are read as objects.
  auto var = codec::read_choice(v, kStateNames, 0b11110, "enum State", 0b00110);
  if (!var) return failed(std::move(var.error()));
  State got;
  got.kind = static_cast<State::Kind>(var->index);
  mc::Status s;
  // Each case reads into `s`; Current leaves `s` at its default value, which the check below
  // treats as success.
  switch (got.kind) {
    case State::Kind::Current:
      break;
    case State::Kind::Found:
      s = RecordReader(*var->payload, "struct variant State::Found")
              .field("available", got.available)
              .field("blocked", got.blocked)
              .field("by_hand", got.by_hand)
              .min_items(3)
              .finish();
      break;
    case State::Kind::Ready:
      s = RecordReader(*var->payload, "struct variant State::Ready")
              .field("available", got.available)
              .field_with("file", got.file, &read_path)
              .finish();
      break;
    case State::Kind::Working:
    case State::Kind::Failed:
      // Working and Failed share one payload shape: a plain string.
      s = json::read(*var->payload, got.text);
      break;
  }
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const State& st) {
  auto name = name_of(kStateNames, st.kind);
  switch (st.kind) {
    case State::Kind::Current:
      w.string(name);
      return;
    case State::Kind::Found:
      codec::begin_tagged(w, name);
      w.begin_object();
      // available is written by the update module's own helper rather than by w.field.
      mc::update::write_available_field(w, st.available);
      w.field("blocked", st.blocked);
      w.field("by_hand", st.by_hand);
      w.end_object();
      w.end_object();
      return;
    case State::Kind::Ready:
      codec::begin_tagged(w, name);
      w.begin_object();
      mc::update::write_available_field(w, st.available);
      // The path is written as lossy UTF-8, which read_path reads back as plain text.
      w.key("file");
      write_path(w, st.file);
      w.end_object();
      w.end_object();
      return;
    case State::Kind::Working:
    case State::Kind::Failed:
      break;
  }
  // Working and Failed, and any kind the switch does not name, end here as tagged text.
  codec::write_tagged_text(w, name, st.text);
}

// ---- Routing, forwards and reports ----

mc::Result<SystemProxy::Kind> SystemProxy::variant_index(std::string_view name) {
  return codec::kind_of<Kind>(kSystemProxyNames, name);
}

mc::Status read_json(const Value& v, SystemProxy& out) {
  // Only Failed (bit 3) carries text, which matches the writer's test.
  return read_text_choice(v, kSystemProxyNames, 0b1000, "enum SystemProxy", out.kind, out.text);
}

void write_json(Writer& w, const SystemProxy& p) {
  write_text_choice(w, name_of(kSystemProxyNames, p.kind), p.kind == SystemProxy::Kind::Failed, p.text);
}

mc::Status read_json(const Value& v, Routing& out) {
  Routing got;
  // via and port go through field; error, stats and system_proxy go through field_or.
  auto s = RecordReader(v, "struct Routing")
               .field("via", got.via)
               .field("port", got.port)
               .field_or("error", got.error)
               .field_or("stats", got.stats)
               .field_or("system_proxy", got.system_proxy)
               .finish();
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const Routing& r) {
  w.begin_object();
  w.field("via", r.via);
  w.field("port", r.port);
  // error is left out when unset.
  if (r.error) w.field("error", *r.error);
  w.field("stats", r.stats);
  w.field("system_proxy", r.system_proxy);
  w.end_object();
}

mc::Result<ForwardState::Kind> ForwardState::variant_index(std::string_view name) {
  return codec::kind_of<Kind>(kForwardNames, name);
}

mc::Status read_json(const Value& v, ForwardState& out) {
  // Bits 2 and 3 mark Listening and Failed; this call passes no fifth mask.
  auto var = codec::read_choice(v, kForwardNames, 0b1100, "enum ForwardState");
  if (!var) return failed(std::move(var.error()));
  ForwardState got;
  got.kind = static_cast<ForwardState::Kind>(var->index);
  mc::Status s;
  // Off and Waiting leave `s` at its default, the same outcome the State reader gives its Current
  // kind.
  if (got.kind == ForwardState::Kind::Listening)
    s = json::read(*var->payload, got.stats);
  else if (got.kind == ForwardState::Kind::Failed)
    s = json::read(*var->payload, got.text);
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const ForwardState& f) {
  auto name = name_of(kForwardNames, f.kind);
  switch (f.kind) {
    case ForwardState::Kind::Off:
    case ForwardState::Kind::Waiting:
      w.string(name);
      return;
    case ForwardState::Kind::Listening:
      // The Listening payload is the stats snapshot itself, not wrapped in an object, so a single
      // end_object closes the tag.
      codec::begin_tagged(w, name);
      w.value(f.stats);
      w.end_object();
      return;
    case ForwardState::Kind::Failed:
      break;
  }
  codec::write_tagged_text(w, name, f.text);
}

mc::Result<ReportOutcome::Kind> ReportOutcome::variant_index(std::string_view name) {
  return codec::kind_of<Kind>(kReportNames, name);
}

mc::Status read_json(const Value& v, ReportOutcome& out) {
  // Bits 1 to 5 mark Saved, Failed, Sending, Sent and NotSent as carrying data; the last mask sets
  // only bit 3, Sending, the one kind whose payload is read as an object.
  auto var = codec::read_choice(v, kReportNames, 0b0111110, "enum ReportOutcome", 0b0001000);
  if (!var) return failed(std::move(var.error()));
  ReportOutcome got;
  got.kind = static_cast<ReportOutcome::Kind>(var->index);
  mc::Status s;
  switch (got.kind) {
    case ReportOutcome::Kind::Writing:
    case ReportOutcome::Kind::Stopped:
      break;
    case ReportOutcome::Kind::Saved:
      // The Saved payload is the path written as a bare string.
      s = read_path(*var->payload, got.path);
      break;
    case ReportOutcome::Kind::Sending:
      // Sending carries byte counts, for example {"sent":512,"total":2048}.
      s = RecordReader(*var->payload, "struct variant ReportOutcome::Sending")
              .field("sent", got.sent)
              .field("total", got.total)
              .finish();
      break;
    case ReportOutcome::Kind::Failed:
    case ReportOutcome::Kind::Sent:
    case ReportOutcome::Kind::NotSent:
      // Failed, Sent and NotSent all carry a plain string.
      s = json::read(*var->payload, got.text);
      break;
  }
  if (s) out = std::move(got);
  return s;
}

void write_json(Writer& w, const ReportOutcome& r) {
  auto name = name_of(kReportNames, r.kind);
  switch (r.kind) {
    case ReportOutcome::Kind::Writing:
    case ReportOutcome::Kind::Stopped:
      w.string(name);
      return;
    case ReportOutcome::Kind::Saved:
      // The Saved payload is the bare path string under the tag, so a single end_object closes it.
      codec::begin_tagged(w, name);
      write_path(w, r.path);
      w.end_object();
      return;
    case ReportOutcome::Kind::Sending:
      codec::begin_tagged(w, name);
      w.begin_object();
      w.field("sent", r.sent);
      w.field("total", r.total);
      w.end_object();
      w.end_object();
      return;
    case ReportOutcome::Kind::Failed:
    case ReportOutcome::Kind::Sent:
    case ReportOutcome::Kind::NotSent:
      break;
  }
  // Failed, Sent and NotSent reach this point and are written as tagged text.
  codec::write_tagged_text(w, name, r.text);
}

}  // namespace marrowvane::ipc
