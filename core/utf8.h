// Small UTF-8 helpers for cleaning texts character by character (Unicode scalar values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marrowvane_core::utf8 {

// Decodes the character at `i` and moves `i` past it. A byte that does not start a valid
// sequence gives U+FFFD and moves one byte on. Call only while i < s.size().
char32_t next(std::string_view s, size_t& i);

void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// C0 and C1 control characters: U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text without White_Space characters at either end.
std::string_view trim(std::string_view s);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_valid(std::string_view s);

// The bytes as text: each byte that does not start a valid sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

// The number of characters in a text.
size_t length(std::string_view s);

}  // namespace marrowvane_core::utf8
