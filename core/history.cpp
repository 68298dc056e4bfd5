/*
 * Gives the history's enums their text names and converts Run, PathRecord, Use, Session and Log to
 * and from JSON. Each reader fills a local record and assigns it to `out` only once every member
 * has been read. Unsigned numbers go through read_width, so an integer beyond 64 bits is reported
 * as an integer out of range. Writers leave out absent optionals and zero counts. on_this_network
 * classifies addresses by their private and local ranges.
 */
#include "core/history.h"

#include <array>
#include <cmath>

#include "core/json/json.h"

namespace marrowvane_core::history {

namespace {

// name_of takes an enumerator's value as its position in the array, so each array must list its
// names in the enum's declaration order.
constexpr std::array<std::string_view, 3> kRunEndNames = {"quit", "update", "crashed"};
constexpr std::array<std::string_view, 10> kEndingNames = {"TheyClosed", "WeClosed",  "Update",   "TimedOut", "Lost",
                                                           "Forgotten",  "Protocol", "Crashed", "Refused",  "Mismatch"};
constexpr std::array<std::string_view, 2> kPathKindNames = {"direct", "relay"};
constexpr std::array<std::string_view, 11> kKindNames = {
    "pointer_out", "pointer_in", "watch_out",    "watch_in",    "extend_out", "extend_in",
    "clipboard",   "files",      "internet_out", "internet_in", "forward"};

template <class E, size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E e) {
  // The modulo keeps any value inside the array: Kind value 11 would give "pointer_out" rather
  // than reading past the end.
  return names[static_cast<size_t>(e) % N];
}

// An unsigned integer of the member's width. The JSON reader keeps an integer beyond 64 bits as
// a float; it is still an integer out of range here, not a float.
Status read_width(const json::Value& v, uint64_t max, std::string_view width, uint64_t& out) {
  // A float with no '.', 'e' or 'E' is an integer too big for 64 bits, reported with its text and
  // the width. An infinite one is out of range. Any other value, other floats included, is judged
  // against `max` by read_unsigned.
  if (v.is_number() && v.num_type() == json::NumType::Float) {
    const std::string_view text = v.text();
    if (text.find_first_of(".eE") == std::string_view::npos)
      return tl::unexpected(json::invalid(v, fmt::format("invalid value: integer `{}`, expected {}", text, width)));
    if (std::isinf(v.as_f64())) return tl::unexpected(json::invalid(v, "number out of range"));
  }
  return json::read_unsigned(v, max, width, out);
}

// The value is checked against UINT32_MAX before it is narrowed, so the cast never truncates;
// `out` is untouched on failure.
Status read_u32(const json::Value& v, uint32_t& out) {
  uint64_t wide = 0;
  auto s = read_width(v, UINT32_MAX, "u32", wide);
  if (s) out = static_cast<uint32_t>(wide);
  return s;
}

Status read_u64(const json::Value& v, uint64_t& out) { return read_width(v, UINT64_MAX, "u64", out); }

// A null clears the optional; anything else must be a u64.
Status read_time(const json::Value& v, std::optional<uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint64_t t = 0;
  auto s = read_u64(v, t);
  if (s) out = t;
  return s;
}

// "rtt_ms" and "size": exactly two u32 values; null reads as absent. The shape and its failures
// are the generic pair's; the numbers are read to their width here.
Status read_pair(const json::Value& v, std::optional<std::array<uint32_t, 2>>& out) {
  if (!v.is_array() || v.items().size() != 2) return json::read(v, out);
  std::array<uint32_t, 2> pair{};
  for (size_t i = 0; i < 2; ++i)
    if (auto s = read_u32(v.items()[i], pair[i]); !s) return s;
  // The pair is stored only after both numbers read, so a bad second number leaves `out`
  // unchanged.
  out = pair;
  return {};
}

// os_label indexes this by the device::Os value, in the same way the other name arrays are
// indexed.
constexpr std::array<std::string_view, 4> kOsLabels = {"macOS", "Windows", "Linux", "Unknown"};


}  // namespace

std::string_view name(RunEnd e) { return name_of(kRunEndNames, e); }
std::string_view name(Ending e) { return name_of(kEndingNames, e); }
std::string_view name(PathKind k) { return name_of(kPathKindNames, k); }
std::string_view name(Kind k) { return name_of(kKindNames, k); }
std::string_view os_label(device::Os os) { return name_of(kOsLabels, os); }

Status read_json(const json::Value& v, RunEnd& out) { return json::read_unit_enum(v, kRunEndNames, "enum RunEnd", out); }
void write_json(json::Writer& w, RunEnd e) { w.string(name(e)); }
Status read_json(const json::Value& v, Ending& out) { return json::read_unit_enum(v, kEndingNames, "enum Ending", out); }
void write_json(json::Writer& w, Ending e) { w.string(name(e)); }
Status read_json(const json::Value& v, PathKind& out) { return json::read_unit_enum(v, kPathKindNames, "enum PathKind", out); }
void write_json(json::Writer& w, PathKind k) { w.string(name(k)); }
Status read_json(const json::Value& v, Kind& out) { return json::read_unit_enum(v, kKindNames, "enum Kind", out); }
void write_json(json::Writer& w, Kind k) { w.string(name(k)); }

// ---------------------------------------------------------------------------------------------

Status read_json(const json::Value& v, Run& out) {
  // started and ended go through read_u64 and read_time, so a too-large integer gets the width
  // error instead of the generic reader's.
  Run r;
  auto s = json::RecordReader(v, "struct Run")
               .field_with("started", r.started, read_u64)
               .field("app", r.app)
               .field_with("ended", r.ended, read_time)
               .field("how", r.how)
               .finish();
  if (!s) return s;
  out = std::move(r);
  return {};
}

void write_json(json::Writer& w, const Run& r) {
  w.begin_object();
  w.field("started", r.started);
  w.field("app", r.app);
  // Absent members are omitted from the object instead of being written as null.
  if (r.ended) w.field("ended", *r.ended);
  if (r.how) w.field("how", *r.how);
  w.end_object();
}

Status read_json(const json::Value& v, PathRecord& out) {
  PathRecord p;
  auto s = json::RecordReader(v, "struct PathRecord")
               .field("first", p.first)
               .field("last", p.last)
               .field("lan", p.lan)
               .field("relay", p.relay)
               .field_or_with("changes", p.changes, read_u32)
               .field_with("rtt_ms", p.rtt_ms, read_pair)
               .finish();
  if (!s) return s;
  out = std::move(p);
  return {};
}

void write_json(json::Writer& w, const PathRecord& p) {
  w.begin_object();
  if (p.first) w.field("first", *p.first);
  if (p.last) w.field("last", *p.last);
  if (p.lan) w.field("lan", *p.lan);
  if (p.relay) w.field("relay", *p.relay);
  // A zero count of changes is left out of the object.
  if (p.changes != 0) w.field("changes", p.changes);
  if (p.rtt_ms) w.field("rtt_ms", *p.rtt_ms);
  w.end_object();
}

Status read_json(const json::Value& v, Use& out) {
  Use u;
  auto s = json::RecordReader(v, "struct Use")
               .field("kind", u.kind)
               .field_or_with("secs", u.secs, read_u64)
               .field("codec", u.codec)
               .field_with("size", u.size, read_pair)
               .field_or_with("out", u.out, read_u64)
               .field_or_with("in", u.in, read_u64)
               .field_or_with("failed", u.failed, read_u64)
               .field_or_with("bytes_out", u.bytes_out, read_u64)
               .field_or_with("bytes_in", u.bytes_in, read_u64)
               .finish();
  if (!s) return s;
  out = std::move(u);
  return {};
}

void write_json(json::Writer& w, const Use& u) {
  // A counter is written only when it is nonzero; kind is always written.
  auto count = [&](std::string_view key, uint64_t n) {
    if (n != 0) w.field(key, n);
  };
  w.begin_object();
  w.field("kind", u.kind);
  count("secs", u.secs);
  if (u.codec) w.field("codec", *u.codec);
  if (u.size) w.field("size", *u.size);
  count("out", u.out);
  count("in", u.in);
  count("failed", u.failed);
  count("bytes_out", u.bytes_out);
  count("bytes_in", u.bytes_in);
  w.end_object();
}

Status read_json(const json::Value& v, Session& out) {
  Session x;
  auto s = json::RecordReader(v, "struct Session")
               .field("peer", x.peer)
               .field("name", x.name)
               .field("os", x.os)
               .field("app", x.app)
               .field_with("started", x.started, read_u64)
               .field_with("ended", x.ended, read_time)
               .field_or("path", x.path)
               .field_or("used", x.used)
               .field("ended_as", x.ended_as)
               .field("reason", x.reason)
               .finish();
  if (!s) return s;
  out = std::move(x);
  return {};
}

void write_json(json::Writer& w, const Session& x) {
  w.begin_object();
  w.field("peer", x.peer);
  w.field("name", x.name);
  w.field("os", x.os);
  w.field("app", x.app);
  w.field("started", x.started);
  if (x.ended) w.field("ended", *x.ended);
  // path is always written, as {} when none of its members are set; used is omitted when empty.
  w.field("path", x.path);
  if (!x.used.empty()) w.field("used", x.used);
  if (x.ended_as) w.field("ended_as", *x.ended_as);
  if (x.reason) w.field("reason", *x.reason);
  w.end_object();
}

Status read_json(const json::Value& v, Log& out) {
  Log l;
  // version is read to u32 width; nothing here compares it with kVersion.
  auto s = json::RecordReader(v, "struct Log")
               .field_with("version", l.version, read_u32)
               .field_or("runs", l.runs)
               .field_or("sessions", l.sessions)
               .finish();
  if (!s) return s;
  out = std::move(l);
  return {};
}

void write_json(json::Writer& w, const Log& l) {
  w.begin_object();
  // All three members are always written, with empty lists as [].
  w.field("version", l.version);
  w.field("runs", l.runs);
  w.field("sessions", l.sessions);
  w.end_object();
}

Result<Log> Log::deserialize(std::string_view text) {
  // The file is written only here, yet unknown members are skipped whatever numbers they hold.
  auto v = json::parse(text, json::ParseOptions{.huge_numbers = true});
  if (!v) return tl::unexpected(std::move(v.error()));
  Log log;
  // A read failure is passed on with the reader's own error.
  if (auto s = read_json(*v, log); !s) return tl::unexpected(std::move(s.error()));
  return log;
}

std::string Log::serialize(const Log& log) { return json::to_text(log); }

Snapshot empty_snapshot() {
  // One shared empty log is built on the first call and then handed out by copying the pointer, so
  // every caller gets the same object.
  static const Snapshot empty = std::make_shared<const Log>();
  return empty;
}

bool on_this_network(const net::IpAddr& ip) {
  if (auto v4 = ip.unmapped()) return on_this_network(*v4);
  const auto& b = ip.bytes;
  if (ip.family == net::IpAddr::Family::V4)
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  // ::1 is fifteen zero bytes followed by 1; the loop stops at the first nonzero byte.
  bool loopback = b[15] == 1;
  for (size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  // A first byte of 0xFE with the top two bits of the second byte set to 10 is fe80::/10. (b[0] &
  // 0xFE) == 0xFC accepts 0xFC and 0xFD, which is fc00::/7.
  return loopback || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] & 0xFE) == 0xFC;
}

}  // namespace marrowvane_core::history
