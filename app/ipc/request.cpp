/*
 * Reads and writes a Request as one JSON value, picking the alternative by its name through tables
 * built at compile time from Request::Variant. codec::match_name turns a name into an index into
 * kNames, and the same index selects read_alternative<I> from kReaders, so both tables follow the
 * variant's declaration order. The alternative's kShape chooses the form: a bare string for Unit,
 * {"Name": value} for Value, and {"Name": {fields}} for Fields, whose fields come from T::each.
 * FieldCodec chooses each field's own form, and the small enums, Show and ViewMonitor have codecs
 * of their own here.
 */
#include "app/ipc/request.h"

#include <utility>

#include "app/ipc/codec.h"
#include "core/json/json.h"
#include "core/utf8.h"

namespace marrowvane::ipc {

namespace json = mc::json;
using json::Value;
using json::Writer;

namespace {

using Variant = Request::Variant;
// Sizes kNames, expectations() and kReaders alike, so one index means the same alternative in all
// three.
constexpr size_t kCount = Request::kAlternatives;

// write_json indexes these by the enum's numeric value, so each order must follow the declaration
// order of Reach, AnswerKind and Show::Kind.
constexpr std::array<std::string_view, 2> kReachNames = {"Here", "Everywhere"};
constexpr std::array<std::string_view, 3> kAnswerNames = {"Allow", "NotNow", "Block"};
constexpr std::array<std::string_view, 2> kShowNames = {"Mirror", "Extend"};

using codec::failed;

// How a field of a request is read and written; the default is the field type's own form.
template <class T>
struct FieldCodec {
  static mc::Status read(const Value& v, T& out) { return json::read(v, out); }
  static void write(Writer& w, const T& v) { w.value(v); }
};

// Settings live in an allocation of their own.
template <>
struct FieldCodec<Box<mc::config::Config>> {
  static mc::Status read(const Value& v, Box<mc::config::Config>& out) {
    // On failure out keeps its old contents; it is replaced only once the whole config has been
    // read.
    auto c = mc::config::Config::deserialize_value(v);
    if (!c) return failed(std::move(c.error()));
    out = Box<mc::config::Config>(std::move(*c));
    return {};
  }
  // Counterpart of deserialize_value above, writing the config in Config's own serialized form.
  static void write(Writer& w, const Box<mc::config::Config>& c) { mc::config::Config::serialize(w, *c); }
};

// File paths: each string one path, unchanged.
template <>
struct FieldCodec<std::vector<std::filesystem::path>> {
  static mc::Status read(const Value& v, std::vector<std::filesystem::path>& out) {
    if (!v.is_array()) return failed(json::invalid_type(v, "a sequence"));
    // Collected apart from out, so ["a", 3] fails at the 3 and leaves out untouched.
    std::vector<std::filesystem::path> got;
    got.reserve(v.items().size());
    for (const auto& item : v.items()) {
      if (!item.is_string()) return failed(json::invalid_type(item, "path string"));
      got.emplace_back(item.text());
    }
    out = std::move(got);
    return {};
  }
  static void write(Writer& w, const std::vector<std::filesystem::path>& paths) {
    w.begin_array();
    // Writes the native bytes with no check; Request::serialize refuses paths that are not UTF-8
    // before it gets here.
    for (const auto& p : paths) w.string(p.native());
    w.end_array();
  }
};

// Expands to every alternative's kName in variant order, so names()[value.index()] is the name of
// the held alternative.
template <size_t... I>
constexpr std::array<std::string_view, kCount> make_names(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, Variant>::kName...};
}
constexpr std::array<std::string_view, kCount> kNames = make_names(std::make_index_sequence<kCount>());

// "struct variant Request::{name}", for the texts of a payload that does not read.
const std::array<std::string, kCount>& expectations() {
  // Built on the first call and kept; for index 0 the text is "struct variant Request::SetConfig".
  static const auto texts = [] {
    std::array<std::string, kCount> t;
    for (size_t i = 0; i < kCount; ++i) t[i] = fmt::format("struct variant Request::{}", kNames[i]);
    return t;
  }();
  return texts;
}

// Reads the payload of alternative I: `payload` is null for a bare name.
template <size_t I>
mc::Status read_alternative(const Value* payload, const Value& whole, Request& out) {
  using T = std::variant_alternative_t<I, Variant>;
  // Read into a local so out changes only after the whole payload has read.
  T alt{};
  if constexpr (T::kShape == Shape::Unit) {
    // A Unit accepts no payload or a null one, so both "DismissNudge" and {"DismissNudge": null}
    // read, while {"DismissNudge": 1} fails.
    if (payload && !payload->is_null()) return failed(json::invalid_type(*payload, "unit"));
  } else {
    // A bare string that names a data-carrying alternative ends here, e.g. "RequestPairing" gives
    // "invalid type: unit variant, expected newtype variant", reported at the whole value.
    if (!payload)
      return failed(
          json::invalid(whole, fmt::format("invalid type: unit variant, expected {}",
                                           T::kShape == Shape::Value ? "newtype variant" : "struct variant")));
    if constexpr (T::kShape == Shape::Value) {
      if (auto s = FieldCodec<decltype(alt.value)>::read(*payload, alt.value); !s) return s;
    } else {
      json::RecordReader reader(*payload, expectations()[I]);
      size_t fields = 0;
      // each passes the fields in their declared order; every one is registered with its own
      // codec's read function and counted for min_items.
      T::each(alt, [&](std::string_view key, auto& field) {
        reader.field_with(key, field, &FieldCodec<std::decay_t<decltype(field)>>::read);
        ++fields;
      });
      // Optional fields hold their place in the array form too.
      if (auto s = reader.min_items(fields).finish(); !s) return s;
    }
  }
  // Placed by index rather than by type, matching the index that chose this reader.
  out.value.template emplace<I>(std::move(alt));
  return {};
}

using ReadAlternative = mc::Status (*)(const Value*, const Value&, Request&);

// One reader per alternative, so kReaders[i] is read_alternative<i> for the alternative named
// kNames[i].
template <size_t... I>
constexpr std::array<ReadAlternative, kCount> make_readers(std::index_sequence<I...>) {
  return {&read_alternative<I>...};
}
constexpr std::array<ReadAlternative, kCount> kReaders = make_readers(std::make_index_sequence<kCount>());

}  // namespace

// The noexcept defaulted moves below rely on this; an alternative with a throwing move stops the
// build.
static_assert(std::is_nothrow_move_constructible_v<Request::Variant> && std::is_nothrow_move_assignable_v<Request::Variant>);
Request::Request() = default;
Request::Request(const Request&) = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(const Request&) = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;
bool Request::operator==(const Request&) const = default;

const std::array<std::string_view, Request::kAlternatives>& Request::names() { return kNames; }

mc::Result<size_t> Request::variant_index(std::string_view name) { return codec::match_name(name, kNames); }

// A string selects a Unit alternative with no payload. A non-empty object is selected by its first
// key, and any other value fails.
mc::Status read_json(const Value& v, Request& out) {
  if (v.is_string()) {
    auto i = codec::match_name(v.text(), kNames);
    if (!i) return failed(json::invalid(v, i.error().message()));
    // Writes into out directly, because read_alternative touches out only at its final emplace.
    return kReaders[*i](nullptr, v, out);
  }
  if (v.is_object() && !v.members().empty()) {
    const auto& first = v.members()[0];
    auto i = codec::match_name(first.key, kNames);
    if (!i) return failed(json::error_at(i.error().message(), first.key_end));
    // Read into a local because the length check comes after the payload. {"Wake": 1, "X": 2}
    // therefore reports the bad payload of Wake first, and out stays unchanged until both checks
    // pass.
    Request got;
    if (auto s = kReaders[*i](&first.value, v, got); !s) return s;
    // One alternative per request: whatever follows the first is refused.
    if (v.members().size() > 1)
      return failed(
          json::error_at(fmt::format("invalid length {}, expected a map of one key naming a variant of enum Request",
                                     v.members().size()),
                         v.members()[1].key_end));
    out = std::move(got);
    return {};
  }
  // Only an empty object reaches this line, since a non-empty one returned above.
  if (v.is_object())
    return failed(json::invalid(v, "invalid length 0, expected a map of one key naming a variant of enum Request"));
  // Numbers, arrays, booleans and null all end here.
  return failed(json::invalid_type(v, "enum Request"));
}

void write_json(Writer& w, const Request& r) {
  std::visit(
      [&](const auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (T::kShape == Shape::Unit) {
          w.string(T::kName);
        } else {
          // Opens the object holding the tag, which the end_object below closes after the payload.
          codec::begin_tagged(w, T::kName);
          if constexpr (T::kShape == Shape::Value) {
            FieldCodec<decltype(alt.value)>::write(w, alt.value);
          } else {
            w.begin_object();
            T::each(alt, [&](std::string_view key, const auto& field) {
              w.key(key);
              FieldCodec<std::decay_t<decltype(field)>>::write(w, field);
            });
            w.end_object();
          }
          w.end_object();
        }
      },
      r.value);
}

mc::Result<std::string> Request::serialize(const Request& r) {
  // Only SendFiles carries paths, so it is the one alternative that can make serialize fail.
  if (const auto* files = std::get_if<SendFiles>(&r.value))
    for (const auto& p : files->paths)
      if (!mc::utf8::is_valid(p.native()))
        return tl::unexpected(mc::Error("path contains invalid UTF-8 characters", mc::ErrorKind::InvalidData));
  Writer w(false, 64);
  write_json(w, r);
  return w.take();
}

mc::Result<Request> Request::deserialize(std::string_view text) { return json::from_text<Request>(text); }

mc::Status read_json(const Value& v, Reach& out) { return json::read_unit_enum(v, kReachNames, "enum Reach", out); }
// The modulo keeps an out-of-range value within the table: a Reach holding 3 writes
// kReachNames[1], "Everywhere".
void write_json(Writer& w, Reach r) { w.string(kReachNames[static_cast<size_t>(r) % kReachNames.size()]); }

mc::Status read_json(const Value& v, AnswerKind& out) {
  return json::read_unit_enum(v, kAnswerNames, "enum AnswerKind", out);
}
void write_json(Writer& w, AnswerKind a) { w.string(kAnswerNames[static_cast<size_t>(a) % kAnswerNames.size()]); }

mc::Status read_json(const Value& v, Show& out) {
  // The returned index maps straight onto Show::Kind, because kShowNames follows that enum's
  // order.
  auto var = codec::read_choice(v, kShowNames, 0b01, "enum Show");
  if (!var) return failed(std::move(var.error()));
  // mirror starts at 0 and stays 0 for Extend; only Mirror reads a payload into it.
  Show got{static_cast<Show::Kind>(var->index), 0};
  if (got.kind == Show::Kind::Mirror)
    if (auto s = json::read(*var->payload, got.mirror); !s) return s;
  out = got;
  return {};
}

void write_json(Writer& w, const Show& s) {
  // Any kind other than Extend is written as Mirror with its screen number.
  if (s.kind == Show::Kind::Extend) {
    w.string("Extend");
    return;
  }
  codec::begin_tagged(w, "Mirror");
  w.value(s.mirror);
  w.end_object();
}

mc::Status read_json(const Value& v, ViewMonitor& out) {
  if (!v.is_array()) return failed(json::invalid_type(v, "a tuple of size 4"));
  const auto& items = v.items();
  // [1, 2, 3] fails as "invalid length 3". A fifth item fails as trailing characters at that
  // item's end.
  if (items.size() < 4)
    return failed(json::invalid(v, fmt::format("invalid length {}, expected a tuple of size 4", items.size())));
  if (items.size() > 4) return failed(json::error_at("trailing characters", items[4].end()));
  ViewMonitor got;
  // Elements are read in x, y, width, height order and the first failure stops the read; out is
  // assigned only once all four have read.
  if (auto s = json::read(items[0], got.x); !s) return s;
  if (auto s = json::read(items[1], got.y); !s) return s;
  if (auto s = json::read(items[2], got.width); !s) return s;
  if (auto s = json::read(items[3], got.height); !s) return s;
  out = got;
  return {};
}

void write_json(Writer& w, const ViewMonitor& m) {
  w.begin_array();
  w.value(m.x);
  w.value(m.y);
  w.value(m.width);
  w.value(m.height);
  w.end_array();
}

}  // namespace marrowvane::ipc
