/*
 * Turns parsed JSON values into typed C++ results and builds the error messages for values that
 * don't fit. The scalar readers check a value's type and range and write their out parameter only
 * when the check passes. RecordReader matches the fields registered through add against an
 * object's keys or an array's positions when finish is called. read_variant and its helpers accept
 * an enum written either as a bare string or as a map with one key. Every error is placed at the
 * end position that the parser recorded for a value or a key.
 */
#include <charconv>
#include <cmath>

#include "core/json/json.h"
#include "core/protocol/readable.h"

namespace marrowvane_core::json {

// Every reading error is built here, so each message ends in the same " at line L column C" form
// and has InvalidData as its kind.
Error error_at(std::string_view message, Position pos) {
  return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column), ErrorKind::InvalidData);
}


// Phrases a value for the "invalid type" and "invalid value" messages. A number is shown by its
// stored kind, so a parsed -3 reads as "integer `-3`", while a float goes through format_f64.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      switch (v.num_type()) {
        case NumType::Unsigned:
          return fmt::format("integer `{}`", v.as_u64());
        case NumType::Signed:
          return fmt::format("integer `{}`", v.as_i64());
        case NumType::Float:
          return fmt::format("floating point `{}`", format_f64(v.as_f64()));
      }
      // A number whose kind matches none of the cases falls through to the generic "value".
      break;
    case Type::String:
      return "string " + protocol::readable::text(v.text());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expecting) {
  return error_at(fmt::format("invalid type: {}, expected {}", describe(v), expecting), v.end());
}

Error invalid_value(const Value& v, std::string_view expecting) {
  return error_at(fmt::format("invalid value: {}, expected {}", describe(v), expecting), v.end());
}

Error invalid(const Value& v, std::string_view message) { return error_at(message, v.end()); }

// Builds the list of accepted names for the message: no names, one name, "`a` or `b`" for two, and
// "one of `a`, `b`, `c`" for three or more.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// Like the other readers here, this writes out only after the check passes, so a failed read
// leaves the caller's earlier value in place.
Status read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return tl::unexpected(invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status read_string(const Value& v, std::string& out) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  out = v.text();
  return {};
}

Status read_f64(const Value& v, double& out) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  // Every number kind is accepted, with integers converted through as_f64. An infinity, which the
  // parser produces from a literal such as 1e999 when huge_numbers is set, is refused.
  if (std::isinf(v.as_f64())) return tl::unexpected(invalid(v, "number out of range"));
  out = v.as_f64();
  return {};
}

Status read_f32(const Value& v, float& out) {
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f32"));
  if (std::isinf(v.as_f64())) return tl::unexpected(invalid(v, "number out of range"));
  // Round from the written digits, not through a double, so a float written in its shortest
  // form reads back exactly.
  std::string_view t = v.text();
  float f = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), f);
  // When the digits don't read as a float, the code falls back to the double and refuses anything
  // beyond float's largest finite magnitude. So `1e39` is an invalid f32, while `1e-50` becomes 0
  // through the cast.
  if (r.ec == std::errc::result_out_of_range || r.ec != std::errc()) {
    double d = v.as_f64();
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
      return tl::unexpected(invalid_value(v, "f32"));
    f = static_cast<float>(d);
  }
  out = f;
  return {};
}

Status read_unsigned(const Value& v, uint64_t max, std::string_view name, uint64_t& out) {
  // A float is a type error even when it is integral, so `2.0` fails where `2` passes. The
  // caller's max sets the range: with max 255, the value 256 is an invalid value.
  if (!v.is_number() || v.num_type() == NumType::Float) return tl::unexpected(invalid_type(v, name));
  // A Signed number is always negative, because both the parser and the int64 constructor tag
  // non-negative integers, -0 included, as Unsigned. So every Signed number is out of range here.
  if (v.num_type() == NumType::Signed || v.as_u64() > max) return tl::unexpected(invalid_value(v, name));
  out = v.as_u64();
  return {};
}

Status read_signed(const Value& v, int64_t min, int64_t max, std::string_view name, int64_t& out) {
  if (!v.is_number() || v.num_type() == NumType::Float) return tl::unexpected(invalid_type(v, name));
  // A non-negative value only needs the upper bound. Once it is within max, the cast to int64 is
  // exact.
  if (v.num_type() == NumType::Unsigned) {
    if (v.as_u64() > static_cast<uint64_t>(max)) return tl::unexpected(invalid_value(v, name));
    out = static_cast<int64_t>(v.as_u64());
    return {};
  }
  // A Signed value is negative, so only the lower bound can fail here.
  if (v.as_i64() < min) return tl::unexpected(invalid_value(v, name));
  out = v.as_i64();
  return {};
}

void RecordReader::add(std::string_view name, bool required, void* target, ReadFn read, CustomFn custom,
                       const void* fn) {
  Field f{name, required, target, read, custom, fn};
  // The first kInline fields go into the fixed inline_ array and later ones into more_. count_
  // indexes across both stores, and finish maps each index back to the right one.
  if (count_ < kInline) inline_[count_] = f;
  else more_.push_back(f);
  ++count_;
}

Status RecordReader::read_field(const Field& f, const Value& v) const {
  // Each field has either a plain reader that takes the target or a custom one that also receives
  // the fn pointer given to add.
  return f.read ? f.read(v, f.target) : f.custom(v, f.target, f.fn);
}

Status RecordReader::finish() {
  auto at = [this](size_t i) -> const Field& { return i < kInline ? inline_[i] : more_[i - kInline]; };
  if (value_.is_object()) {
    // Which fields were seen, as bits; records never have more than 64 fields in practice,
    // and beyond that a vector keeps it right.
    uint64_t seen_bits = 0;
    std::vector<bool> seen_more;
    // Bits 0 to 63 live in seen_bits. Only fields past the 64th need the vector, which is sized to
    // exactly the overflow.
    if (count_ > 64) seen_more.assign(count_ - 64, false);
    auto seen = [&](size_t i) { return i < 64 ? ((seen_bits >> i) & 1) != 0 : static_cast<bool>(seen_more[i - 64]); };
    auto mark = [&](size_t i) {
      if (i < 64) seen_bits |= uint64_t{1} << i;
      else seen_more[i - 64] = true;
    };
    // Writers put the keys in field order, so the field after the last one found is tried first.
    size_t next = 0;
    for (const auto& m : value_.members()) {
      // Example: with fields a, b, c and keys in that same order, each key matches at next with no
      // scan. A key out of order costs one linear search from field 0, and the hint then moves
      // past it.
      size_t i = next;
      if (i >= count_ || at(i).name != m.key) {
        i = 0;
        while (i < count_ && at(i).name != m.key) ++i;
      }
      if (i == count_) continue;  // unknown keys are skipped with their value
      // The hint moves only on a match, so an unknown key in between doesn't break the in-order
      // fast path.
      next = i + 1;
      // A repeated known key is reported at the second occurrence's key, before its value is read.
      if (seen(i)) return tl::unexpected(error_at(fmt::format("duplicate field `{}`", m.key), m.key_end));
      mark(i);
      auto s = read_field(at(i), m.value);
      // The first failing field stops the read. Fields already read keep what was written into
      // their targets.
      if (!s) return s;
    }
    // Required fields are checked only after every present key has been read. Only the first
    // missing one is reported, at the end of the object, and optional fields keep whatever their
    // targets held.
    for (size_t i = 0; i < count_; ++i)
      if (!seen(i) && at(i).required)
        return tl::unexpected(error_at(fmt::format("missing field `{}`", at(i).name), value_.end()));
    return {};
  }
  if (value_.is_array()) {
    const auto& items = value_.items();
    // In the array form, fields are matched by position. An extra item is reported at the end of
    // the first item past the last field, so three items for two fields point at the third.
    if (items.size() > count_) return tl::unexpected(error_at("trailing characters", items[count_].end()));
    for (size_t i = 0; i < count_; ++i) {
      if (i < items.size()) {
        auto s = read_field(at(i), items[i]);
        if (!s) return s;
      } else if (at(i).required || i < min_items_) {
        return tl::unexpected(error_at(fmt::format("invalid length {}, expected {} with {} element{}", items.size(),
                                                   expecting_, count_, count_ == 1 ? "" : "s"),
                                       value_.end()));
      }
    }
    return {};
  }
  return tl::unexpected(invalid_type(value_, expecting_));
}

Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting) {
  // Matching is exact, and the result is the index of the first equal name in names.
  auto match = [&](std::string_view name, Position pos) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return tl::unexpected(error_at(unknown_variant_text(name, names), pos));
  };
  // A bare string is a variant without a payload. payload stays null, so expect_payload rejects
  // this form.
  if (v.is_string()) {
    auto i = match(v.text(), v.end());
    if (!i) return tl::unexpected(std::move(i.error()));
    // The Variant keeps pointers into v, so v must outlive the result.
    return Variant{*i, nullptr, &v};
  }
  if (v.is_object()) {
    const auto& members = v.members();
    // The map form must hold exactly one key. An empty map or a map with extra keys is reported
    // with its count.
    if (members.size() != 1)
      return tl::unexpected(error_at(fmt::format("invalid length {}, expected a map of one key naming a variant of {}",
                                                 members.size(), expecting),
                                     v.end()));
    auto i = match(members[0].key, members[0].key_end);
    if (!i) return tl::unexpected(std::move(i.error()));
    return Variant{*i, &members[0].value, &v};
  }
  return tl::unexpected(invalid_type(v, expecting));
}

Status expect_unit(const Variant& var) {
  // A payload passes only if it is JSON null, so both "A" and {"A": null} read as a unit variant.
  if (var.payload && !var.payload->is_null()) return tl::unexpected(invalid_type(*var.payload, "unit"));
  return {};
}

Status expect_payload(const Variant& var, std::string_view kind) {
  // Only the bare-string form lacks a payload, and the error is placed at the end of the whole
  // value.
  if (!var.payload) return tl::unexpected(invalid(*var.whole, fmt::format("invalid type: unit variant, expected {}", kind)));
  return {};
}

Result<size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names, std::string_view expecting) {
  auto var = read_variant(v, names, expecting);
  if (!var) return tl::unexpected(std::move(var.error()));
  if (auto s = expect_unit(*var); !s) return tl::unexpected(std::move(s.error()));
  return var->index;
}

Result<std::string_view> read_open_name(const Value& v) {
  // Unlike read_variant, any name is accepted without checking a list. The view points into v's
  // text or key and is valid only as long as v is.
  if (v.is_string()) return std::string_view(v.text());
  if (v.is_object()) {
    if (v.members().size() != 1) return tl::unexpected(invalid_value(v, "map with a single key"));
    const auto& m = v.members()[0];
    // The single key must map to null. Any other payload is a type error placed at that value.
    if (!m.value.is_null()) return tl::unexpected(invalid_type(m.value, "unit"));
    return std::string_view(m.key);
  }
  return tl::unexpected(invalid_type(v, "string or map"));
}

}  // namespace marrowvane_core::json
