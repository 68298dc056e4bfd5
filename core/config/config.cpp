// The settings record's JSON forms: the 74 keys in order, what the writer leaves out, and the
// readers' rules (absent keys take fresh values, unknown keys are skipped, a few values are
// read leniently so that one bad value never makes the settings unreadable).
#include "core/config/config.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "core/hex.h"
#include "core/json/json.h"
#include "core/log.h"

namespace marrowvane_core::config {

namespace {

namespace hk = ::marrowvane_core::hotkeys;
using json::Value;
using json::Writer;

// ---- Readers of the collections ----

Status read_text_set(const Value& v, std::set<std::string>& out) {
  // Items are read into a fresh set that replaces `out` only when every item succeeded, so a
  // failure leaves `out` as it was. Repeated strings collapse into one.
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::set<std::string> s;
  for (const auto& item : v.items()) {
    std::string t;
    if (auto r = json::read_string(item, t); !r) return r;
    s.insert(std::move(t));
  }
  out = std::move(s);
  return {};
}

// Each item must read as a uint16_t through json::read; the set sorts the ports and drops repeats.
Status read_port_set(const Value& v, std::set<uint16_t>& out) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::set<uint16_t> s;
  for (const auto& item : v.items()) {
    uint16_t p = 0;
    if (auto r = json::read(item, p); !r) return r;
    s.insert(p);
  }
  out = std::move(s);
  return {};
}

// Maps of the settings: a key given twice keeps its later value.
template <class T>
Status read_map(const Value& v, std::map<std::string, T>& out) {
  // The map is built aside and moved into `out` only after every member has read, so one bad value
  // leaves `out` untouched.
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, T> m;
  for (const auto& member : v.members()) {
    T item{};
    if (auto r = json::read(member.value, item); !r) return r;
    m.insert_or_assign(member.key, std::move(item));
  }
  out = std::move(m);
  return {};
}

template <class T>
void write_map(Writer& w, const std::map<std::string, T>& m) {
  w.begin_object();
  for (const auto& [k, item] : m) {
    w.key(k);
    w.value(item);
  }
  w.end_object();
}

template <class T>
void write_set(Writer& w, const std::set<T>& s) {
  w.begin_array();
  for (const auto& item : s) w.value(item);
  w.end_array();
}

// Monitors carry floats; one that is not finite would make the whole file unreadable.
bool device_is_finite(const device::DeviceInfo& d) {
  // Every monitor in both `monitors` and `shared_screens` must have a finite scale.
  auto ok = [](const std::vector<device::Monitor>& list) {
    return std::all_of(list.begin(), list.end(), [](const device::Monitor& m) { return std::isfinite(m.scale); });
  };
  return ok(d.monitors) && ok(d.shared_screens);
}

void write_known_devices(Writer& w, const std::map<std::string, device::DeviceInfo>& m, bool finite_only) {
  w.begin_object();
  for (const auto& [k, d] : m) {
    w.key(k);
    if (!finite_only || device_is_finite(d)) {
      device::write_json(w, d);
      continue;
    }
    // Non-finite scales are replaced with 1.0 on a copy, so the Config being written keeps its own
    // values; every other field is written unchanged.
    device::DeviceInfo copy = d;
    for (auto* list : {&copy.monitors, &copy.shared_screens})
      for (auto& mon : *list)
        if (!std::isfinite(mon.scale)) mon.scale = 1.0f;
    device::write_json(w, copy);
  }
  w.end_object();
}

void write_watch_places(Writer& w, const std::map<std::string, WatchPlace>& m, bool finite_only) {
  w.begin_object();
  for (const auto& [k, p] : m) {
    // A place that is not finite cannot be read back; the window opens at its default place.
    if (finite_only && !p.is_finite()) continue;
    w.key(k);
    write_json(w, p);
  }
  w.end_object();
}

// ---- The key table ----

struct Out {
  Writer& w;
  // For the file and the window link: numbers that are not finite give way to defaults.
  bool finite_only;
};

// One row per settings key. The table's order is both the order the writer emits and the position
// each value is read from in the array form.
struct Key {
  std::string_view name;
  Status (*read)(const Value&, Config&);
  // Whether the writer leaves the key out.
  bool (*omit)(const Config&);
  void (*write)(Out&, const Config&);
};

// Member-pointer templates: each field gets its own instantiation, so one function pointer can
// read or write a field without a per-field function.
template <auto M>
Status rd(const Value& v, Config& c) {
  return json::read(v, c.*M);
}
template <auto M>
void wr(Out& o, const Config& c) {
  o.w.value(c.*M);
}
bool never(const Config&) { return false; }

// A float that is not finite is written as its default, or as null in the value form.
// The default travels in thousandths: not every compiler we build with takes a double as a
// template argument.
template <auto M, long long DefaultMilli>
void wr_f64(Out& o, const Config& c) {
  double d = c.*M;
  // For example, MV_F64(dead_corner_px, 24.0) gives DefaultMilli 24000, so a NaN there is written
  // as 24.0 when finite_only is set. Without finite_only, the double goes to the writer as it is.
  o.w.f64(o.finite_only && !std::isfinite(d) ? static_cast<double>(DefaultMilli) / 1000.0 : d);
}

template <auto M>
Status rd_set(const Value& v, Config& c) {
  return read_text_set(v, c.*M);
}
template <auto M>
void wr_set(Out& o, const Config& c) {
  write_set(o.w, c.*M);
}
template <auto M>
Status rd_map(const Value& v, Config& c) {
  return read_map(v, c.*M);
}
template <auto M>
void wr_map(Out& o, const Config& c) {
  write_map(o.w, c.*M);
}

// The three enumerations: a value that fits none of their forms is their first value.
template <auto M>
Status rd_lenient_enum(const Value& v, Config& c) {
  // The read's failure is dropped and the field is reset, so a bad value for these fields never
  // fails the whole record.
  if (!json::read(v, c.*M)) c.*M = {};
  return {};
}

// The key's JSON name is the stringized member name, so renaming a Config field renames its key in
// the file.
#define MV_KEY(field, rdfn, omitfn, wrfn) Key{#field, rdfn, omitfn, wrfn}
#define MV_PLAIN(field) MV_KEY(field, &rd<&Config::field>, &never, &wr<&Config::field>)
#define MV_F64(field, def) \
  MV_KEY(field, &rd<&Config::field>, &never, (&wr_f64<&Config::field, static_cast<long long>((def) * 1000)>))
#define MV_SET(field) MV_KEY(field, &rd_set<&Config::field>, &never, &wr_set<&Config::field>)
#define MV_MAP(field) MV_KEY(field, &rd_map<&Config::field>, &never, &wr_map<&Config::field>)
#define MV_ENUM(field) MV_KEY(field, &rd_lenient_enum<&Config::field>, &never, &wr<&Config::field>)

// The order is fixed: the array form reads values by position, so inserting or moving a row shifts
// every later value in saved arrays. The table must hold exactly kKeyCount rows.
const std::array<Key, kKeyCount> kKeys = {{
    MV_PLAIN(device_id),
    MV_PLAIN(device_name),
    MV_PLAIN(legacy_device_id),
    MV_MAP(paired),
    MV_PLAIN(relay_url),
    MV_PLAIN(layout),
    MV_KEY(known_devices, &rd_map<&Config::known_devices>, &never,
           [](Out& o, const Config& c) { write_known_devices(o.w, c.known_devices, o.finite_only); }),
    MV_PLAIN(enabled),
    MV_PLAIN(share_clipboard),
    MV_PLAIN(share_clipboard_images),
    MV_PLAIN(share_clipboard_files),
    MV_PLAIN(max_clipboard_mb),
    MV_PLAIN(share_screen),
    MV_PLAIN(mirror_relayed),
    MV_PLAIN(allow_blackout),
    MV_PLAIN(lock_after_blackout),
    MV_PLAIN(watch_window),
    MV_KEY(watch_places, &rd_map<&Config::watch_places>, [](const Config& c) { return c.watch_places.empty(); },
           [](Out& o, const Config& c) { write_watch_places(o.w, c.watch_places, o.finite_only); }),
    MV_ENUM(screen_desk),
    MV_ENUM(screen_motion),
    MV_KEY(screen_for, &rd<&Config::screen_for>, [](const Config& c) { return !c.screen_for; },
           &wr<&Config::screen_for>),
    MV_PLAIN(resume_screen),
    MV_PLAIN(screen_timings),
    MV_PLAIN(notifications),
    MV_PLAIN(notification_toasts),
    MV_PLAIN(announce_computers),
    MV_SET(notification_apps),
    MV_ENUM(appearance),
    MV_PLAIN(hide_cursor),
    MV_PLAIN(swap_meta_control),
    MV_PLAIN(remap_shortcuts),
    MV_SET(terminal_apps),
    MV_PLAIN(swap_scroll_direction),
    MV_F64(pointer_speed, 1.0),
    MV_F64(edge_resistance, 0.0),
    MV_PLAIN(share_internet),
    MV_PLAIN(bluetooth_discovery),
    MV_PLAIN(phones_by_cable),
    MV_KEY(cable_phones, &rd_set<&Config::cable_phones>, [](const Config& c) { return c.cable_phones.empty(); },
           &wr_set<&Config::cable_phones>),
    MV_KEY(internet_via, &rd<&Config::internet_via>, [](const Config& c) { return !c.internet_via; },
           &wr<&Config::internet_via>),
    MV_PLAIN(proxy_port),
    MV_PLAIN(set_system_proxy),
    MV_PLAIN(forwards),
    MV_KEY(open_ports, [](const Value& v, Config& c) { return read_port_set(v, c.open_ports); }, &never,
           [](Out& o, const Config& c) { write_set(o.w, c.open_ports); }),
    MV_PLAIN(relative_mouse),
    MV_PLAIN(scroll_invert_x),
    MV_PLAIN(scroll_invert_y),
    MV_F64(scroll_scale_x, 1.0),
    MV_F64(scroll_scale_y, 1.0),
    MV_F64(dim_inactive, 0.0),
    MV_PLAIN(nudge),
    MV_SET(no_nudge),
    MV_PLAIN(switch_delay_ms),
    MV_PLAIN(switch_double_tap_ms),
    MV_PLAIN(dead_corners),
    MV_F64(dead_corner_px, 24.0),
    MV_PLAIN(start_minimized),
    MV_PLAIN(enter_command),
    MV_PLAIN(exit_command),
    MV_KEY(hotkeys, [](const Value& v, Config& c) { return hk::read_list(v, c.hotkeys); }, &never,
           &wr<&Config::hotkeys>),
    MV_PLAIN(keep_awake),
    MV_PLAIN(run_elevated),
    MV_PLAIN(autostart),
    MV_PLAIN(install_updates),
    MV_PLAIN(detailed_log),
    MV_PLAIN(crash_reports),
    MV_PLAIN(labs),
    MV_PLAIN(prefs_updated_at),
    MV_SET(blocked),
    MV_MAP(forgotten),
    MV_KEY(forgotten_here, &rd_map<&Config::forgotten_here>, [](const Config& c) { return c.forgotten_here.empty(); },
           &wr_map<&Config::forgotten_here>),
    MV_KEY(
        forgotten_notes,
        [](const Value& v, Config& c) -> Status {
          // One bad note empties the notes rather than making the whole file unreadable.
          if (!read_map(v, c.forgotten_notes)) c.forgotten_notes.clear();
          return {};
        },
        [](const Config& c) { return c.forgotten_notes.empty(); }, &wr_map<&Config::forgotten_notes>),
    MV_MAP(last_seen),
    MV_PLAIN(welcome_done),
}};

#undef MV_KEY
#undef MV_PLAIN
#undef MV_F64
#undef MV_SET
#undef MV_MAP
#undef MV_ENUM

// Keys whose `omit` says so are left out entirely, for example an empty watch_places or an unset
// screen_for; every other key is written in table order.
void write_record(Writer& w, const Config& c, bool finite_only) {
  Out o{w, finite_only};
  w.begin_object();
  for (const auto& k : kKeys) {
    if (k.omit(c)) continue;
    w.key(k.name);
    k.write(o, c);
  }
  w.end_object();
}

Result<Config> read_record(const Value& v) {
  if (v.is_object()) {
    // Starts from Config::default_, which draws a new random device id on each read even when the
    // record supplies one.
    Config c = Config::default_();
    std::array<bool, kKeyCount> seen{};
    for (const auto& m : v.members()) {
      size_t i = 0;
      while (i < kKeyCount && kKeys[i].name != m.key) ++i;
      if (i == kKeyCount) continue;  // not a key of ours: dropped at the next save
      // The error points at the end of the repeated key.
      if (seen[i]) return fail(json::error_at(fmt::format("duplicate field `{}`", m.key), m.key_end));
      seen[i] = true;
      if (auto s = kKeys[i].read(m.value, c); !s) return fail(std::move(s.error()));
    }
    return c;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // Fewer items than keys leave the later fields at their defaults. More items fail at the first
    // extra one: with 74 keys, the 75th item.
    if (items.size() > kKeyCount) return fail(json::error_at("trailing characters", items[kKeyCount].end()));
    Config c = Config::default_();
    for (size_t i = 0; i < items.size(); ++i)
      if (auto s = kKeys[i].read(items[i], c); !s) return fail(std::move(s.error()));
    return c;
  }
  return fail(json::invalid_type(v, "struct Config"));
}

// The value form keeps every object's keys in byte order.
void sort_keys(Value& v) {
  if (v.is_array()) {
    for (auto& item : v.items()) sort_keys(item);
  } else if (v.is_object()) {
    auto members = v.members();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    for (auto& m : members) sort_keys(m.value);
  }
}

std::string make_uuid() {
  // sodium_init returns a negative value only on failure; without a random source no device id can
  // be made, so the process aborts.
  if (sodium_init() < 0) {
    fmt::print(stderr, "could not retrieve random bytes for uuid: {}\n", "the system's random source failed");
    std::abort();
  }
  std::array<uint8_t, 16> b{};
  randombytes_buf(b.data(), b.size());
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, which makes a
  // random (version 4) UUID in the RFC 4122 layout.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // 8-4-4-4-12 digits.
  const std::string digits = hex::lower(b);
  // The 32 hex digits are cut at offsets 8, 12, 16 and 20.
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' + digits.substr(16, 4) +
         '-' + digits.substr(20);
}

}  // namespace

Config Config::default_() {
  Config c;
  c.device_id = make_uuid();
  c.device_name = default_device_name();
  return c;
}

// The file form replaces non-finite numbers with defaults, so what is saved can always be read
// back.
void Config::serialize(json::Writer& w, const Config& c) { write_record(w, c, true); }

Result<Config> Config::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v.error()));
  return read_record(*v);
}

Result<Config> Config::deserialize_value(const json::Value& v) { return read_record(v); }

// Writes with finite_only off and parses the text back, giving a Value tree that merge_edit can
// compare key by key.
Result<json::Value> Config::to_value() const {
  Writer w(false, 4096);
  write_record(w, *this, false);
  auto v = json::parse(w.str());
  if (!v) return fail(std::move(v.error()).context("the settings did not make a JSON value"));
  sort_keys(*v);
  return v;
}

// A three-way merge. A key whose value differs between `base` and `edited` takes the edited value
// in `running`; any other key keeps running's value. With base enabled=true, edited false and
// running true, the result is false. With pointer_speed 1, 1 and 2, it stays 2.
Result<Config> Config::merge_edit(const Config& base, const Config& edited, const Config& running) {
  auto b = base.to_value();
  if (!b) return fail(std::move(b.error()));
  auto e = edited.to_value();
  if (!e) return fail(std::move(e.error()));
  auto r = running.to_value();
  if (!r) return fail(std::move(r.error()));

  auto apply = [&](const std::string& key) {
    const Value* before = b->find(key);
    const Value* after = e->find(key);
    // Values are compared as whole subtrees, so changing one entry of a map replaces the entire
    // map in running.
    if (before && after && *before == *after) return;  // the window left it alone
    if (after) {
      r->set(key, *after);
    } else {
      // Cleared in the window: it reads back as its default (none or empty).
      r->erase(key);
    }
  };
  for (const auto& m : b->members()) apply(m.key);
  // Keys present only in `edited`, which the base had omitted (such as a once-empty watch_places),
  // are applied too.
  for (const auto& m : e->members())
    if (!b->find(m.key)) apply(m.key);

  // The merged tree is read through the object path, so unknown keys are skipped and absent ones
  // take defaults.
  return deserialize_value(*r);
}

}  // namespace marrowvane_core::config
