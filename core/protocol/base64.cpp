/*
 * Converts byte strings to and from standard base64 text with "=" padding, alone or as a JSON
 * string. Encoding is handed to libsodium's original variant; decoding is done here and refuses
 * any text a second encoder could not also have produced. The decoder checks the symbols before
 * the first "=", then what follows it, then the length, the padding count and the leftover bits,
 * and only then builds bytes. Each failure names its kind of fault and an offset in the text.
 */
#include "core/protocol/base64.h"

#include <sodium.h>

#include "core/json/json.h"

namespace marrowvane_core::protocol {

namespace {

// The 6-bit value of a symbol of the standard alphabet; -1 for anything else, including "=" and
// white space.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Printable ASCII shows in backticks, and any other byte as two hex digits, so a message never
// carries a raw control byte.
std::string shown_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7F) return fmt::format("`{}`", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Everything from the first "=" on counts as padding; with none, the whole text is data.
  size_t pad_start = text.find('=');
  if (pad_start == std::string_view::npos) pad_start = text.size();
  for (size_t i = 0; i < pad_start; ++i)
    if (symbol_value(text[i]) < 0)
      return failf("invalid base64: invalid character {} at offset {}", shown_char(text[i]), i);
  // Any character after the first "=" that is not "=" fails: a non-symbol at its own offset, a
  // symbol as padding placed before the end.
  for (size_t i = pad_start; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    if (symbol_value(text[i]) < 0)
      return failf("invalid base64: invalid character {} at offset {}", shown_char(text[i]), i);
    return failf("invalid base64: padding before the end at offset {}", pad_start);
  }
  if (text.size() % 4 != 0) return failf("invalid base64: invalid length {} at offset {}", text.size(), text.size());
  const size_t padding = text.size() - pad_start;
  // Symbols left over after the last whole group of four: 3 needs one "=", 2 needs two, 0 needs
  // none. A tail of 1 cannot hold a byte and never passes. "QUI=" has pad_start 3 and padding 1.
  const size_t tail = pad_start % 4;
  if (!((padding == 0 && tail == 0) || (padding == 2 && tail == 2) || (padding == 1 && tail == 3)))
    return failf("invalid base64: invalid padding length {} at offset {}", padding, pad_start);

  std::vector<uint8_t> out;
  out.reserve(pad_start / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  // Each symbol adds 6 bits, and whenever 8 or more are held the top 8 become a byte, leaving the
  // rest in acc. For "QQ==": 16 and 16 make 12 bits, giving byte 0x41 with 4 zero bits left.
  for (size_t i = 0; i < pad_start; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // The bits past the last whole byte must be zero, so that each byte string has one text.
  if (bits > 0 && acc != 0) return failf("invalid base64: non-zero trailing bits at offset {}", pad_start - 1);
  return out;
}

void serialize_base64(json::Writer& w, std::span<const uint8_t> bytes) { w.string(base64_encode(bytes)); }

// On failure `out` keeps its old contents, and a decode error is reported against the JSON value
// with the decoder's message.
Status deserialize_base64(const json::Value& v, std::vector<uint8_t>& out) {
  if (!v.is_string()) return tl::unexpected(json::invalid_type(v, "a base64 string"));
  auto bytes = base64_decode(v.text());
  if (!bytes) return tl::unexpected(json::invalid(v, bytes.error().message()));
  out = std::move(*bytes);
  return {};
}

}  // namespace marrowvane_core::protocol
