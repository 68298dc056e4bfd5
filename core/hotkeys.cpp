/*
 * Reads and writes hotkey settings as JSON: directions, key chords, actions and whole hotkeys,
 * each with a read_json and write_json pair over its own serialize and deserialize_buffered.
 * Variants use the external-tag form. A variant without data may be given as its name, its index
 * number or a single-key map with a null value, while one with data must be a single-key map;
 * writing always uses names. A hotkey joins a chord and an action, and a list reads each hotkey on
 * its own, so one bad entry does not stop the rest.
 */
#include "core/hotkeys.h"

#include <array>

#include "core/json/json.h"

namespace marrowvane_core::hotkeys {

namespace {

// Position in each array is the enum's value, because matched indexes are cast straight to
// Direction and Action::Kind.
constexpr std::array<std::string_view, kDirectionCount> kDirectionNames = {"left", "right", "up", "down"};
constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "home", "go_to", "direction", "next", "lock", "pause", "driver", "next_driver", "send_ctrl_alt_del"};

// These three kinds hold a payload, so they only exist in single-key map form.
bool carries_data(Action::Kind k) {
  return k == Action::Kind::GoTo || k == Action::Kind::Direction || k == Action::Kind::Driver;
}

// The index of a name, or the "unknown variant" failure.
Result<size_t> match_name(std::span<const std::string_view> names, const std::string& text, json::Position pos) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return fail(json::error_at(json::unknown_variant_text(text, names), pos));
}

// A variant given by its number: only a plain non-negative integer below `count`.
Result<size_t> match_index(const json::Value& v, size_t count) {
  // Example: with count 4, 3 passes while 4 fails, as does any number not read as unsigned.
  if (v.num_type() != json::NumType::Unsigned || v.as_u64() >= count)
    return fail(json::invalid_value(v, fmt::format("variant index 0 <= i < {}", count)));
  return static_cast<size_t>(v.as_u64());
}

Error single_key(const json::Value& v) {
  return json::error_at(fmt::format("invalid length {}, expected map with a single key", v.members().size()), v.end());
}

}  // namespace

std::string_view name(Direction d) { return kDirectionNames[static_cast<size_t>(d)]; }
std::string_view name(Action::Kind kind) { return kActionNames[static_cast<size_t>(kind)]; }

Status read_json(const json::Value& v, Direction& out) {
  // A placeholder failure that every accepted branch below replaces.
  Result<size_t> index = fail("");
  if (v.is_string()) {
    index = match_name(kDirectionNames, v.text(), v.end());
  } else if (v.is_number()) {
    index = match_index(v, kDirectionCount);
  } else if (v.is_object()) {
    // In the map form the key names the direction: {"left": null} reads as left, and any non-null
    // value is rejected.
    if (v.members().size() != 1) return fail(single_key(v));
    const auto& m = v.members()[0];
    index = match_name(kDirectionNames, m.key, m.key_end);
    if (index && !m.value.is_null()) return fail(json::invalid_type(m.value, "unit variant"));
  } else {
    return fail(json::invalid_type(v, "string or map"));
  }
  if (!index) return fail(std::move(index.error()));
  out = static_cast<Direction>(*index);
  return {};
}

void write_json(json::Writer& w, Direction d) { w.string(name(d)); }

// ---------------------------------------------------------------------------------------------

void Chord::serialize(json::Writer& w, const Chord& c) {
  // Modifiers are written only when set, and reading leaves an absent one at the Chord's own
  // default, so {"key": ...} alone is a valid chord.
  w.begin_object();
  if (c.shift) w.field("shift", true);
  if (c.control) w.field("control", true);
  if (c.alt) w.field("alt", true);
  if (c.meta) w.field("meta", true);
  w.key("key");
  keys::write_json(w, c.key);
  w.end_object();
}

namespace {

// A stored hotkey's key may be a number (the key's place in the list): one below 128 is that
// key and any other number the catch-all key, so that no hotkey is dropped for its form. It is
// always written back as a name.
Status read_stored_key(const json::Value& v, keys::KeyCode& out) {
  if (!v.is_number()) return keys::read_json(v, out);
  const bool known = v.num_type() == json::NumType::Unsigned && v.as_u64() < keys::kKeyCodeCount;
  out = known ? static_cast<keys::KeyCode>(v.as_u64()) : keys::KeyCode::Unknown;
  return {};
}

}  // namespace

Result<Chord> Chord::deserialize_buffered(const json::Value& v) {
  Chord c;
  auto s = json::RecordReader(v, "struct Chord")
               .field_or("shift", c.shift)
               .field_or("control", c.control)
               .field_or("alt", c.alt)
               .field_or("meta", c.meta)
               .field_with("key", c.key, read_stored_key)
               .finish();
  if (!s) return fail(std::move(s.error()));
  return c;
}

Status read_json(const json::Value& v, Chord& out) {
  auto c = Chord::deserialize_buffered(v);
  if (!c) return fail(std::move(c.error()));
  out = *c;
  return {};
}

void write_json(json::Writer& w, const Chord& c) { Chord::serialize(w, c); }

// ---------------------------------------------------------------------------------------------

Action Action::go_to(std::string id) {
  Action a;
  a.kind = Kind::GoTo;
  a.id = std::move(id);
  return a;
}

Action Action::towards(hotkeys::Direction d) {
  Action a;
  a.kind = Kind::Direction;
  a.direction = d;
  return a;
}

Action Action::simple(Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

Action Action::be_driven_by(std::optional<std::string> id) {
  Action a;
  a.kind = Kind::Driver;
  a.driver = std::move(id);
  return a;
}

// Kinds that carry data are written as single-key maps, and every other kind as its bare name.
void Action::serialize(json::Writer& w, const Action& a) {
  switch (a.kind) {
    case Kind::GoTo:
      w.begin_object();
      w.field("go_to", a.id);
      w.end_object();
      return;
    case Kind::Direction:
      w.begin_object();
      w.key("direction");
      write_json(w, a.direction);
      w.end_object();
      return;
    case Kind::Driver:
      w.begin_object();
      w.field("driver", a.driver);
      w.end_object();
      return;
    default:
      w.string(name(a.kind));
  }
}

Result<Action> Action::deserialize_buffered(const json::Value& v) {
  if (v.is_string() || v.is_number()) {
    auto index = v.is_string() ? match_name(kActionNames, v.text(), v.end()) : match_index(v, kActionCount);
    if (!index) return fail(std::move(index.error()));
    auto kind = static_cast<Kind>(*index);
    // A bare name or number cannot supply the payload that go_to, direction or driver need, so
    // those kinds are rejected in that form.
    if (carries_data(kind)) return fail(json::invalid(v, "invalid type: unit variant, expected newtype variant"));
    return simple(kind);
  }
  if (!v.is_object()) return fail(json::invalid_type(v, "string or map"));
  if (v.members().size() != 1) return fail(single_key(v));
  const auto& m = v.members()[0];
  auto index = match_name(kActionNames, m.key, m.key_end);
  if (!index) return fail(std::move(index.error()));
  auto kind = static_cast<Kind>(*index);
  const json::Value& payload = m.value;
  switch (kind) {
    case Kind::GoTo: {
      std::string id;
      if (auto s = json::read_string(payload, id); !s) return fail(std::move(s.error()));
      return go_to(std::move(id));
    }
    case Kind::Direction: {
      hotkeys::Direction d{};
      if (auto s = read_json(payload, d); !s) return fail(std::move(s.error()));
      return towards(d);
    }
    case Kind::Driver: {
      std::optional<std::string> id;
      if (auto s = json::read(payload, id); !s) return fail(std::move(s.error()));
      return be_driven_by(std::move(id));
    }
    default:
      // The remaining kinds may still come in map form, but only with a null value.
      if (!payload.is_null()) return fail(json::invalid_type(payload, "unit variant"));
      return simple(kind);
  }
}

Status read_json(const json::Value& v, Action& out) {
  auto a = Action::deserialize_buffered(v);
  if (!a) return fail(std::move(a.error()));
  out = std::move(*a);
  return {};
}

void write_json(json::Writer& w, const Action& a) { Action::serialize(w, a); }

// ---------------------------------------------------------------------------------------------

void Hotkey::serialize(json::Writer& w, const Hotkey& h) {
  w.begin_object();
  w.key("chord");
  Chord::serialize(w, h.chord);
  w.key("action");
  Action::serialize(w, h.action);
  w.end_object();
}

Result<Hotkey> Hotkey::deserialize_buffered(const json::Value& v) {
  Hotkey h;
  // Both fields are required here, unlike a chord's modifiers.
  auto s = json::RecordReader(v, "struct Hotkey").field("chord", h.chord).field("action", h.action).finish();
  if (!s) return fail(std::move(s.error()));
  return h;
}

Status read_json(const json::Value& v, Hotkey& out) {
  auto h = Hotkey::deserialize_buffered(v);
  if (!h) return fail(std::move(h.error()));
  out = std::move(*h);
  return {};
}

void write_json(json::Writer& w, const Hotkey& h) { Hotkey::serialize(w, h); }

Status read_list(const json::Value& v, std::vector<Hotkey>& out) {
  // A non-array fails before out is cleared, so the earlier list survives; otherwise out is
  // replaced entry by entry.
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    // A hotkey that does not read is dropped without a word; the others keep their order.
    if (auto h = Hotkey::deserialize_buffered(item)) out.push_back(std::move(*h));
  }
  return {};
}

}  // namespace marrowvane_core::hotkeys
