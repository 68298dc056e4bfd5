// Our strict JSON reader and writer.
//
// The reader builds a tree of Values that remember where each value ended, so that record
// readers can report "missing field `x` at line 3 column 5" long after parsing. It refuses
// anything RFC 8259 refuses, nesting deeper than 128, invalid UTF-8 and lone surrogates.
// Duplicate keys are kept in the tree: a record reader refuses a duplicated field by name.
//
// The writer writes compact or pretty JSON, keys in the order they are given, floats in their
// shortest round-trip form with ".0" on whole values, and non-finite floats as null.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace marrowvane_core::json {

inline constexpr int kMaxDepth = 128;

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumType : uint8_t { Unsigned, Signed, Float };

struct Position {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

struct Member;

// One JSON value in 32 bytes, so that a parsed document costs a small multiple of its text
// even when the text is all tiny values ("[0,0,0,…]"). Short texts sit inside the value; longer
// ones, and the items and members of arrays and objects, in one exact-size block each.
class Value {
 public:
  Value() = default;
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  Value(uint64_t u);
  Value(int64_t i);
  Value(int i) : Value(static_cast<int64_t>(i)) {}
  Value(unsigned u) : Value(static_cast<uint64_t>(u)) {}
  Value(double d);
  Value(std::string_view s);
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}

  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return bool_; }
  NumType num_type() const { return num_; }
  uint64_t as_u64() const { return word(0); }
  int64_t as_i64() const { return static_cast<int64_t>(word(0)); }
  // Any number as a double (integers converted).
  double as_f64() const;
  // A string's text, or a number's text as it was written.
  std::string_view text() const;

  std::span<const Value> items() const;
  std::span<Value> items();
  std::span<const Member> members() const;
  std::span<Member> members();

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends to an array.
  void push(Value v);
  // Sets a key of an object: replaces the first member with that key, or appends.
  void set(std::string_view key, Value v);
  // Removes every member with this key; returns how many went.
  size_t erase(std::string_view key);

  // Where the value ended in the text it was read from (line and column from 1), or 0:0
  // for values built in code.
  Position end() const { return end_; }

  bool operator==(const Value& other) const;

 private:
  friend class Parser;
  static constexpr size_t kInlineString = 16;
  static constexpr size_t kInlineNumber = 8;

  uint64_t word(int i) const;
  void set_word(int i, uint64_t w);
  template <class T>
  T* block() const {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(word(1)));
  }
  void set_text(std::string_view t);
  // An exact-size block of `n` items or members, with its capacity.
  void set_block(void* block, size_t n);
  // Takes `n` values (or members) from `from`, moving them into a block of exactly that size.
  void adopt_items(Value* from, size_t n);
  void adopt_members(Member* from, size_t n);
  void release() noexcept;
  void steal(Value& o) noexcept;

  Type type_ = Type::Null;
  NumType num_ = NumType::Unsigned;
  bool bool_ = false;
  // The text lives in a block of its own rather than inside the value.
  bool text_outside_ = false;
  Position end_{};
  // The text's length, or the number of items or members.
  uint32_t size_ = 0;
  // Word 0: a number's bits, or the capacity of an item or member block. Word 1: a number's
  // short text, or the address of a block. A string's short text takes both.
  alignas(8) unsigned char raw_[16]{};
};
static_assert(sizeof(Value) == 32);

struct Member {
  std::string key;
  Position key_end;
  Value value;
  bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

// Reads one JSON document; only white space may follow it.
Result<Value> parse(std::string_view text);

struct ParseOptions {
  // A number beyond a double's range reads as an infinite float instead of failing the parse,
  // so that a reader that skips the member never meets it; read_f64 and read_f32 refuse it
  // ("number out of range").
  bool huge_numbers = false;
};
Result<Value> parse(std::string_view text, ParseOptions options);

// A failure at a position: "{message} at line {} column {}".
Error error_at(std::string_view message, Position pos);
// How the reader describes a value it did not expect: "integer `5`", "string \"a\"", "map", ...
std::string describe(const Value& v);
// "invalid type: {describe(v)}, expected {expecting}" at the value's end.
Error invalid_type(const Value& v, std::string_view expecting);
// "invalid value: {describe(v)}, expected {expecting}" at the value's end.
Error invalid_value(const Value& v, std::string_view expecting);
// A custom failure about a value, at its end.
Error invalid(const Value& v, std::string_view message);
// "unknown variant `{}`, expected one of `A`, `B`" (with serde-like wording for 1 or 2 names).
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(bool pretty = false, size_t reserve = 128);

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  // Writes already-formed JSON text as one value.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  template <class T>
  void value(const T& v);
  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open array or object: whether nothing has been written in it yet.
  std::vector<bool> first_;
};

// The shortest text that reads back as the same number, with ".0" on whole values.
// Not finite: "null".
std::string format_f64(double v);
std::string format_f32(float v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_string(std::string& out, std::string_view s);

void write_value(Writer& w, const Value& v);
// Writes a Value as compact or pretty text.
std::string to_text(const Value& v, bool pretty = false);

// ---------------------------------------------------------------------------------------------
// Reading typed values. Every type T has a reader: built-in ones below, and for records a
// free function `Status read_json(const Value&, T&)` found by argument-dependent lookup.
// Writers likewise: `void write_json(Writer&, const T&)`.

template <class T>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
Status read(const Value& v, T& out) {
  return Codec<T>::read(v, out);
}

template <class T>
void Writer::value(const T& v) {
  Codec<T>::write(*this, v);
}

Status read_bool(const Value& v, bool& out);
Status read_string(const Value& v, std::string& out);
Status read_f64(const Value& v, double& out);
Status read_f32(const Value& v, float& out);
// Unsigned and signed integers within [min, max]; `name` is "u8", "i32", ...
Status read_unsigned(const Value& v, uint64_t max, std::string_view name, uint64_t& out);
Status read_signed(const Value& v, int64_t min, int64_t max, std::string_view name, int64_t& out);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_unsigned_v<T>) return "u64";
  else return "i64";
}

template <class T>
struct Codec {
  static Status read(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      return read_bool(v, out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      uint64_t u = 0;
      auto s = read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>(), u);
      if (s) out = static_cast<T>(u);
      return s;
    } else if constexpr (std::is_integral_v<T>) {
      int64_t i = 0;
      auto s = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>(), i);
      if (s) out = static_cast<T>(i);
      return s;
    } else if constexpr (std::is_same_v<T, double>) {
      return read_f64(v, out);
    } else if constexpr (std::is_same_v<T, float>) {
      return read_f32(v, out);
    } else {
      return read_json(v, out);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      w.u64(v);
    } else if constexpr (std::is_integral_v<T>) {
      w.i64(v);
    } else if constexpr (std::is_same_v<T, double>) {
      w.f64(v);
    } else if constexpr (std::is_same_v<T, float>) {
      w.f32(v);
    } else {
      write_json(w, v);
    }
  }
};

template <>
struct Codec<std::string> {
  static Status read(const Value& v, std::string& out) { return read_string(v, out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static Status read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    auto s = Codec<T>::read(v, inner);
    if (!s) return s;
    out = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.items().size());
    for (const auto& item : v.items()) {
      T elem{};
      auto s = Codec<T>::read(item, elem);
      if (!s) return s;
      out.push_back(std::move(elem));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Fixed-size tuples such as a [width, height] pair: an array of exactly N values.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static Status read(const Value& v, std::array<T, N>& out) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, fmt::format("a tuple of size {}", N)));
    if (v.items().size() != N)
      return tl::unexpected(invalid(v, fmt::format("invalid length {}, expected a tuple of size {}", v.items().size(), N)));
    std::array<T, N> got{};
    for (size_t i = 0; i < N; ++i) {
      auto s = Codec<T>::read(v.items()[i], got[i]);
      if (!s) return s;
    }
    out = std::move(got);
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Pairs: an array of exactly two values.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Status read(const Value& v, std::pair<A, B>& out) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a tuple of size 2"));
    if (v.items().size() != 2)
      return tl::unexpected(invalid(v, fmt::format("invalid length {}, expected a tuple of size 2", v.items().size())));
    std::pair<A, B> got{};
    if (auto s = Codec<A>::read(v.items()[0], got.first); !s) return s;
    if (auto s = Codec<B>::read(v.items()[1], got.second); !s) return s;
    out = std::move(got);
    return {};
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

// A map keyed by text whose later entry for a key replaces the earlier one, for maps whose
// format says so (the default Codec refuses a repeated key).
template <class T>
Status read_map_replacing(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return tl::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> got;
  for (const auto& m : v.members()) {
    T elem{};
    auto s = Codec<T>::read(m.value, elem);
    if (!s) return s;
    got.insert_or_assign(m.key, std::move(elem));
  }
  out = std::move(got);
  return {};
}

// Maps keyed by text: a key given twice is refused rather than silently overwritten.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return tl::unexpected(invalid_type(v, "a map"));
    out.clear();
    for (const auto& m : v.members()) {
      T elem{};
      auto s = Codec<T>::read(m.value, elem);
      if (!s) return s;
      if (!out.emplace(m.key, std::move(elem)).second)
        return tl::unexpected(error_at(fmt::format("duplicate key `{}`", m.key), m.key_end));
    }
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Records: object form {"a":1,"b":2} or array form [1,2], unknown keys skipped, a field given
// twice refused, missing required fields refused. Usage:
//
//   Status read_json(const Value& v, Monitor& m) {
//     return RecordReader(v, "struct Monitor").field("id", m.id).field_or("name", m.name).finish();
//   }
//
// `field` is required, except that a std::optional target is absent when missing;
// `field_or` keeps the target's current value when the key is missing.
class RecordReader {
 public:
  using ReadFn = Status (*)(const Value&, void*);
  using CustomFn = Status (*)(const Value&, void* target, const void* fn);

  RecordReader(const Value& v, std::string_view expecting) : value_(v), expecting_(expecting) {}

  template <class T>
  RecordReader& field(std::string_view name, T& out) {
    add(name, !is_optional<T>::value, &out, &read_erased<T>, nullptr, nullptr);
    return *this;
  }
  template <class T>
  RecordReader& field_or(std::string_view name, T& out) {
    add(name, false, &out, &read_erased<T>, nullptr, nullptr);
    return *this;
  }
  // With a reader of the caller's: Status fn(const Value&, T&). Function pointers only.
  template <class T>
  RecordReader& field_with(std::string_view name, T& out, Status (*fn)(const Value&, T&)) {
    add(name, !is_optional<T>::value, &out, nullptr, &custom_erased<T>, reinterpret_cast<const void*>(fn));
    return *this;
  }
  template <class T>
  RecordReader& field_or_with(std::string_view name, T& out, Status (*fn)(const Value&, T&)) {
    add(name, false, &out, nullptr, &custom_erased<T>, reinterpret_cast<const void*>(fn));
    return *this;
  }

  // In the array form the first n elements must be there even where the object form lets
  // the key be missing (an optional field without a default sits before them).
  RecordReader& min_items(size_t n) {
    min_items_ = n;
    return *this;
  }

  Status finish();

 private:
  struct Field {
    std::string_view name;
    bool required;
    void* target;
    ReadFn read;
    CustomFn custom;
    const void* fn;
  };
  template <class T>
  static Status read_erased(const Value& v, void* target) {
    return Codec<T>::read(v, *static_cast<T*>(target));
  }
  template <class T>
  static Status custom_erased(const Value& v, void* target, const void* fn) {
    auto f = reinterpret_cast<Status (*)(const Value&, T&)>(const_cast<void*>(fn));
    return f(v, *static_cast<T*>(target));
  }
  void add(std::string_view name, bool required, void* target, ReadFn read, CustomFn custom, const void* fn);
  Status read_field(const Field& f, const Value& v) const;

  const Value& value_;
  std::string_view expecting_;
  // Records have few fields; a fixed array keeps reading free of allocation for most.
  static constexpr size_t kInline = 24;
  Field inline_[kInline];
  std::vector<Field> more_;
  size_t count_ = 0;
  size_t min_items_ = 0;
};

// Enums: a variant is a bare string "Name", or a one-key object {"Name": payload}.
struct Variant {
  size_t index = 0;
  // The payload of the object form; null for the bare string form.
  const Value* payload = nullptr;
  // The value the variant was read from, for positions.
  const Value* whole = nullptr;
};
// `expecting` names the enum for texts like "enum Message".
Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting);
// A variant without data: the bare string, or the object form with null.
Status expect_unit(const Variant& var);
// A variant with data given as a bare string: "invalid type: unit variant, expected {kind}",
// kind being "newtype variant" or "struct variant".
Status expect_payload(const Variant& var, std::string_view kind);

// A variant of an enum whose variants carry no data: the bare name or {"Name": null}; an
// unknown name fails listing `names`. Gives the variant's index.
Result<size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting);
// The same, into an enum whose values are the positions of `names`.
template <class E>
Status read_unit_enum(const Value& v, std::span<const std::string_view> names, std::string_view expecting, E& out) {
  auto i = read_unit_variant(v, names, expecting);
  if (!i) return tl::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

// The name of a variant without data of an enum that later versions may extend: the bare
// string "Name" or {"Name": null}. The caller maps names it does not know to its catch-all.
// Other shapes fail ("string or map", "map with a single key", "unit").
Result<std::string_view> read_open_name(const Value& v);

// Parses a document and reads a T from it.
template <class T>
Result<T> from_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  T out{};
  auto s = Codec<T>::read(*v, out);
  if (!s) return tl::unexpected(std::move(s.error()));
  return out;
}

template <class T>
std::string to_text(const T& v, bool pretty = false) {
  Writer w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace marrowvane_core::json
