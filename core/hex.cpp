/*
 * Converts between bytes and hexadecimal text. Writing always uses lower case, and read_lower
 * rejects upper-case digits, so only the canonical lower-case form is accepted.
 */
#include "core/hex.h"

namespace marrowvane_core::hex {

int digit_value(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return lower_digit_value(c);
}

int lower_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string lower(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kLowerDigits[b >> 4]);
    out.push_back(kLowerDigits[b & 15]);
  }
  return out;
}

bool read_lower(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    // On a bad digit, `out` may already hold the bytes before it.
    const int hi = lower_digit_value(text[2 * i]), lo = lower_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace marrowvane_core::hex
