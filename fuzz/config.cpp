// Any bytes as a settings file either read or fail with a message; settings that read write
// back to a file that reads to the same settings text.
#include <cstdint>
#include <cstdlib>

#include "core/config/config.h"
#include "core/json/json.h"

using marrowvane_core::config::Config;
namespace json = marrowvane_core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = Config::deserialize(text);
  if (!c) {
    if (c.error().message().empty()) std::abort();
    return 0;
  }
  json::Writer w(true);
  Config::serialize(w, *c);
  auto again = Config::deserialize(w.str());
  if (!again) std::abort();
  json::Writer w2(true);
  Config::serialize(w2, *again);
  if (w2.str() != w.str()) std::abort();
  return 0;
}
