// Readable forms for log lines and identifiers, in one notation for every type that has one:
//   Name                       a variant or record without fields
//   Name(a, b)                 a variant with unnamed fields
//   Name { a: 1, b: "x" }      a record with named fields
//   "text"                     a text, with \" \\ \t \r \n and \u{..} for what does not print
//   None / Some(value)         an optional value
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace marrowvane_core::protocol::readable {

// A text in double quotes.
std::string text(std::string_view s);

// None, or Some and the value's readable form in parentheses.
std::string some(std::string_view inner);
inline std::string none() { return "None"; }

inline std::string number(uint64_t n) { return std::to_string(n); }
inline std::string number(int64_t n) { return std::to_string(n); }

inline std::string option(const std::optional<std::string>& v) { return v ? some(text(*v)) : none(); }
template <class T>
  requires std::is_integral_v<T>
std::string option(const std::optional<T>& v) {
  if (!v) return none();
  if constexpr (std::is_signed_v<T>) return some(number(static_cast<int64_t>(*v)));
  else return some(number(static_cast<uint64_t>(*v)));
}

// Name(a, b); with no fields, the name alone.
std::string tuple(std::string_view name, std::initializer_list<std::string> fields);
// Name { a: x, b: y }; with no fields, the name alone.
std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace marrowvane_core::protocol::readable
