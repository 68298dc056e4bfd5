// Reading and writing helpers that the window records share: choices whose alternatives may
// carry data, sets, maps keyed by port number and maps whose repeated key keeps the later
// value.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace marrowvane::ipc::codec {

namespace mc = ::marrowvane_core;
namespace json = ::marrowvane_core::json;

inline mc::Status failed(mc::Error e) { return tl::unexpected(std::move(e)); }

// Reads a choice: an alternative without data from its name or {"Name": null}; one whose bit
// is set in `with_data` only as a one-key object (its payload is then non-null). A data
// alternative given as a bare name fails as "invalid type: unit variant, expected newtype
// variant", or "struct variant" for one whose bit is set in `structs`.
mc::Result<json::Variant> read_choice(const json::Value& v, std::span<const std::string_view> names, uint64_t with_data,
                                      std::string_view expecting, uint64_t structs = 0);
// Whether the alternative read carries data.
inline bool has_data(uint64_t with_data, size_t index) { return index < 64 && ((with_data >> index) & 1) != 0; }

// Matches a name against a choice's names, failing with the unknown-variant text.
mc::Result<size_t> match_name(std::string_view name, std::span<const std::string_view> names);

// The same, giving the alternative of a choice whose kinds follow `names`.
template <class Kind>
mc::Result<Kind> kind_of(std::span<const std::string_view> names, std::string_view name) {
  auto i = match_name(name, names);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<Kind>(*i);
}

// Opens {"name": ... ; the caller writes the value and calls end_object().
inline void begin_tagged(json::Writer& w, std::string_view name) {
  w.begin_object();
  w.key(name);
}
// {"name": "text"}.
void write_tagged_text(json::Writer& w, std::string_view name, std::string_view text);

// A set: an array whose repeated elements are kept once; written in ascending order.
template <class T>
mc::Status read_set(const json::Value& v, std::set<T>& out) {
  if (!v.is_array()) return tl::unexpected(json::invalid_type(v, "a sequence"));
  std::set<T> got;
  for (const auto& item : v.items()) {
    T elem{};
    if (auto s = json::read(item, elem); !s) return s;
    got.insert(std::move(elem));
  }
  out = std::move(got);
  return {};
}
template <class T>
void write_set(json::Writer& w, const std::set<T>& set) {
  w.begin_array();
  for (const auto& elem : set) w.value(elem);
  w.end_array();
}

// A map keyed by text whose repeated key keeps the later value.
template <class T>
mc::Status read_map(const json::Value& v, std::map<std::string, T>& out) {
  return json::read_map_replacing(v, out);
}
template <class T>
void write_map(json::Writer& w, const std::map<std::string, T>& map) {
  w.value(map);
}

// A port key: the decimal digits of a number from 0 to 65535.
mc::Result<uint16_t> read_port_key(const json::Member& m);

// A map keyed by port: each key the port's digits in a string, in ascending numeric order; a
// repeated key keeps the later value.
template <class T, mc::Status (*Inner)(const json::Value&, T&) = &json::read<T>>
mc::Status read_port_map(const json::Value& v, std::map<uint16_t, T>& out) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "a map"));
  std::map<uint16_t, T> got;
  for (const auto& m : v.members()) {
    auto port = read_port_key(m);
    if (!port) return tl::unexpected(std::move(port.error()));
    T elem{};
    if (auto s = Inner(m.value, elem); !s) return s;
    got.insert_or_assign(*port, std::move(elem));
  }
  out = std::move(got);
  return {};
}
template <class T>
void write_port_map(json::Writer& w, const std::map<uint16_t, T>& map) {
  w.begin_object();
  char digits[8];
  for (const auto& [port, value] : map) {
    auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
    w.key(std::string_view(digits, static_cast<size_t>(end - digits)));
    w.value(value);
  }
  w.end_object();
}

// A text with U+FFFD in place of each byte that does not start valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

}  // namespace marrowvane::ipc::codec
