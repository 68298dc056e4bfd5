// Any bytes given to the JSON reader either parse or fail with a message; whatever parses
// writes back to text that parses to the same tree.
#include <cstdint>
#include <cstdlib>

#include "core/json/json.h"

namespace json = marrowvane_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v) {
    if (v.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = json::parse(json::to_text(*v));
  if (!again) std::abort();
  // Floats may gain precision-neutral rewriting, but the tree must stay equal.
  if (!(*again == *v)) std::abort();
  auto pretty = json::parse(json::to_text(*v, true));
  if (!pretty || !(*pretty == *v)) std::abort();
  return 0;
}
