/*
 * Shared reading and writing helpers for the window's JSON records. Choices are checked for
 * whether each alternative carries data, port-numbered map keys are read from their digits, and
 * stray bytes become replacement characters. The choice and name helpers hand their errors back
 * unchanged, so the text a caller sees is the one the JSON layer produced.
 */
#include "app/ipc/codec.h"

#include "core/utf8.h"

namespace marrowvane::ipc::codec {

mc::Result<json::Variant> read_choice(const json::Value& v, std::span<const std::string_view> names, uint64_t with_data,
                                      std::string_view expecting, uint64_t structs) {
  // The name is read first; the payload is checked afterwards against the bit for the
  // alternative's index, so one failing call can report either an unknown name or a payload of the
  // wrong shape.
  auto var = json::read_variant(v, names, expecting);
  if (!var) return var;
  auto s = !has_data(with_data, var->index) ? json::expect_unit(*var)
           : has_data(structs, var->index)  ? json::expect_payload(*var, "struct variant")
                                            : json::expect_payload(*var, "newtype variant");
  if (!s) return tl::unexpected(std::move(s.error()));
  return var;
}

mc::Result<size_t> match_name(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return tl::unexpected(mc::Error(json::unknown_variant_text(name, names), mc::ErrorKind::InvalidData));
}

void write_tagged_text(json::Writer& w, std::string_view name, std::string_view text) {
  begin_tagged(w, name);
  w.string(text);
  w.end_object();
}

mc::Result<uint16_t> read_port_key(const json::Member& m) {
  const std::string& k = m.key;
  // Allowing at most five digits keeps from_chars inside an unsigned, so its result needs no
  // check. Leading zeros pass as well: "080" reads as 80.
  bool digits = !k.empty() && k.size() <= 5 && k.find_first_not_of("0123456789") == std::string::npos;
  if (!digits)
    return tl::unexpected(
        json::error_at(fmt::format("invalid type: {}, expected u16", json::describe(json::Value(k))), m.key_end));
  unsigned port = 0;
  std::from_chars(k.data(), k.data() + k.size(), port);
  // Five digits can still be too many: "99999" passes the digit test and fails here as an invalid
  // value rather than an invalid type.
  if (port > 65535)
    return tl::unexpected(json::error_at(fmt::format("invalid value: integer `{}`, expected u16", port), m.key_end));
  return static_cast<uint16_t>(port);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes are copied as they are; any other byte goes to mc::utf8::next, and the loop ends
    // only because that call moves i past what it read.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    mc::utf8::append(out, mc::utf8::next(bytes, i));
  }
  return out;
}

}  // namespace marrowvane::ipc::codec
