// Reading texts of window records in tests: the failure without its position, and the check
// that a record is written as a text that reads back as the record.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace marrowvane::ipc::testing {

// A failure's message without " at line {} column {}".
inline std::string without_position(std::string message) {
  auto at = message.rfind(" at line ");
  if (at != std::string::npos && message.find(" column ", at) != std::string::npos) message.erase(at);
  return message;
}

// The reading failure without its position, or "(read)".
template <class T>
std::string error_of(std::string_view text) {
  auto r = marrowvane_core::json::from_text<T>(text);
  return r ? std::string("(read)") : without_position(r.error().message());
}

template <class T>
void expect_form(const T& value, std::string_view text) {
  EXPECT_EQ(marrowvane_core::json::to_text(value), text);
  auto back = marrowvane_core::json::from_text<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_TRUE(*back == value) << text;
}

}  // namespace marrowvane::ipc::testing
