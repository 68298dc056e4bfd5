// What reading a record from text reports, for tests of the records' reading errors.
#pragma once

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace marrowvane_test {

// "(read)" when `text` reads as a T, otherwise the reading error's message.
template <class T>
std::string error_of(std::string_view text) {
  auto r = marrowvane_core::json::from_text<T>(text);
  return r ? std::string("(read)") : r.error().message();
}

}  // namespace marrowvane_test
