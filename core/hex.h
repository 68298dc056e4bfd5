// Hexadecimal digits and texts, written once: the value of a digit, bytes as lower-case text and
// lower-case text as bytes (the canonical form of keys and digests).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace marrowvane_core::hex {

inline constexpr std::string_view kLowerDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case; -1 for any other character.
int digit_value(char c);
// The value of a lower-case hexadecimal digit; -1 for any other character, upper case included.
int lower_digit_value(char c);
inline bool is_digit(char c) { return digit_value(c) >= 0; }

// Two lower-case digits a byte, high nibble first.
std::string lower(std::span<const uint8_t> bytes);
// Fills `out` from exactly two lower-case digits a byte; false for any other text, when `out`
// holds no meaning.
bool read_lower(std::string_view text, std::span<uint8_t> out);

}  // namespace marrowvane_core::hex
