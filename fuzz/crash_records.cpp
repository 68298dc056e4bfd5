// Crash files and raw notes left in the cache folder are outside bytes: reading them gives a
// record or a refusal, never a crash, and a record read writes back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crash/crash.h"

namespace crash = marrowvane_core::crash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = crash::Crash::parse(text)) {
    auto again = crash::Crash::parse(record->to_json());
    if (!again || !(*again == *record)) std::abort();
    (void)record->headline();
  }
  if (auto noted = crash::read_note(text)) {
    if (noted->message.size() > 2000 * 4 || noted->backtrace.size() > 16384) std::abort();
    if (!crash::Crash::parse(noted->to_json())) std::abort();
  }
  return 0;
}
