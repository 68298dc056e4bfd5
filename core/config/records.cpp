/*
 * Reads and writes the settings records and enumerations as JSON. Each enumeration is written as
 * its name. read_enum reads it back from a name, an index or a one-key map, using the same name
 * table that name() indexes. The struct readers fill a local copy through json::RecordReader and
 * assign it to out only when finish succeeds, so a failed read leaves out as it was. The writers
 * emit the same keys, though some are left out when they hold their defaults.
 */
#include "core/config/records.h"

#include <array>
#include <cmath>

#include "core/device.h"
#include "core/json/json.h"

namespace marrowvane_core::config {

namespace {

// Position i in each table is the enumerator with value i, in the declaration order of ScreenDesk,
// ScreenMotion and Appearance. Reading casts the index to the enum and name() indexes by the enum,
// so reordering either side changes what is read and written.
constexpr std::array<std::string_view, 3> kDeskNames = {"Sharpest", "LargerText", "MoreSpace"};
constexpr std::array<std::string_view, 2> kMotionNames = {"Smooth", "Sharp"};
constexpr std::array<std::string_view, 3> kAppearanceNames = {"system", "light", "dark"};

// Accepts three forms: the name as a string, an unsigned index below N, or an object with exactly
// one key whose value is null. For ScreenMotion, "Sharp", 1 and {"Sharp": null} all give Sharp.
// The value 2 fails the range check, and {"Sharp": 0} fails as not a unit variant.
template <class E, size_t N>
Status read_enum(const json::Value& v, const std::array<std::string_view, N>& names, std::string_view what, E& out) {
  if (v.is_string()) {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == v.text()) {
        out = static_cast<E>(i);
        return {};
      }
    return fail(json::error_at(json::unknown_variant_text(v.text(), names), v.end()));
  }
  if (v.is_number()) {
    // Only numbers the parser classes as Unsigned are accepted, so a negative or fractional index
    // fails here as well as one of N or more.
    if (v.num_type() != json::NumType::Unsigned || v.as_u64() >= N)
      return fail(json::invalid_value(v, fmt::format("variant index 0 <= i < {}", N)));
    out = static_cast<E>(v.as_u64());
    return {};
  }
  if (v.is_object()) {
    if (v.members().size() != 1)
      return fail(json::error_at(
          fmt::format("invalid length {}, expected map with a single key", v.members().size()), v.end()));
    const auto& m = v.members()[0];
    if (!m.value.is_null()) return fail(json::invalid_type(m.value, "unit variant"));
    for (size_t i = 0; i < N; ++i)
      if (names[i] == m.key) {
        out = static_cast<E>(i);
        return {};
      }
    // An unknown key is reported at the end of the key, while the string case reports at the end
    // of the value.
    return fail(json::error_at(json::unknown_variant_text(m.key, names), m.key_end));
  }
  return fail(json::invalid_type(v, fmt::format("string or map naming {}", what)));
}

}  // namespace

std::string_view name(ScreenDesk v) { return kDeskNames[static_cast<size_t>(v)]; }
std::string_view name(ScreenMotion v) { return kMotionNames[static_cast<size_t>(v)]; }
std::string_view name(Appearance v) { return kAppearanceNames[static_cast<size_t>(v)]; }

Status read_json(const json::Value& v, ScreenDesk& out) { return read_enum(v, kDeskNames, "enum ScreenDesk", out); }
Status read_json(const json::Value& v, ScreenMotion& out) {
  return read_enum(v, kMotionNames, "enum ScreenMotion", out);
}
Status read_json(const json::Value& v, Appearance& out) {
  return read_enum(v, kAppearanceNames, "enum Appearance", out);
}
void write_json(json::Writer& w, ScreenDesk v) { w.string(name(v)); }
void write_json(json::Writer& w, ScreenMotion v) { w.string(name(v)); }
void write_json(json::Writer& w, Appearance v) { w.string(name(v)); }

// ---------------------------------------------------------------------------------------------

Status read_json(const json::Value& v, Paired& out) {
  Paired p;
  auto s = json::RecordReader(v, "struct Paired")
               .field("name", p.name)
               .field_or("relay", p.relay)
               .field_or("via_account", p.via_account)
               .field_or("introduced", p.introduced)
               .field_or("since", p.since)
               .finish();
  if (!s) return s;
  // The name came from another computer at some point: keep only what is fit to show.
  p.name = device::clip_name(p.name);
  out = std::move(p);
  return {};
}

void write_json(json::Writer& w, const Paired& p) {
  w.begin_object();
  w.field("name", p.name);
  w.field("relay", p.relay);
  w.field("via_account", p.via_account);
  w.field("introduced", p.introduced);
  // A since of 0 is left out of the output rather than written as 0.
  if (p.since != 0) w.field("since", p.since);
  w.end_object();
}

// x and y are integers and so always finite; only the three floats need checking.
bool WatchPlace::is_finite() const { return std::isfinite(w) && std::isfinite(h) && std::isfinite(scale); }

Status read_json(const json::Value& v, WatchPlace& out) {
  WatchPlace p;
  auto s = json::RecordReader(v, "struct WatchPlace")
               .field("x", p.x)
               .field("y", p.y)
               .field("w", p.w)
               .field("h", p.h)
               .field("scale", p.scale)
               .finish();
  if (!s) return s;
  out = p;
  return {};
}

void write_json(json::Writer& w, const WatchPlace& p) {
  w.begin_object();
  w.field("x", p.x);
  w.field("y", p.y);
  w.field("w", p.w);
  w.field("h", p.h);
  w.field("scale", p.scale);
  w.end_object();
}

Status read_json(const json::Value& v, Forward& out) {
  Forward f;
  auto s = json::RecordReader(v, "struct Forward")
               .field("local_port", f.local_port)
               .field("peer", f.peer)
               .field("host", f.host)
               .field("port", f.port)
               .field_or("enabled", f.enabled)
               .finish();
  if (!s) return s;
  out = std::move(f);
  return {};
}

void write_json(json::Writer& w, const Forward& f) {
  w.begin_object();
  w.field("local_port", f.local_port);
  w.field("peer", f.peer);
  w.field("host", f.host);
  w.field("port", f.port);
  w.field("enabled", f.enabled);
  w.end_object();
}

}  // namespace marrowvane_core::config

namespace marrowvane_core::net {

Status read_json(const json::Value& v, ForgettingNote& out) {
  ForgettingNote n;
  auto s = json::RecordReader(v, "struct ForgettingNote")
               .field_or("name", n.name)
               .field_or("by", n.by)
               .field_or("undone", n.undone)
               .finish();
  if (!s) return s;
  out = std::move(n);
  return {};
}

void write_json(json::Writer& w, const ForgettingNote& n) {
  w.begin_object();
  // Each field is written only when it differs from its default, so a note with an empty name, no
  // by and undone false is written as {}. The reader takes all three with field_or.
  if (!n.name.empty()) w.field("name", n.name);
  if (n.by) w.field("by", *n.by);
  if (n.undone) w.field("undone", true);
  w.end_object();
}

}  // namespace marrowvane_core::net
