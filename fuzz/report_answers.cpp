// The report service's answers are outside bytes: any status and body give a receipt or a
// failure with a text to show, never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/account/report_upload.h"

namespace uploads = marrowvane_core::account::reports;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint16_t status = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto upshot = uploads::parse(status, body);
  if (auto* failure = std::get_if<uploads::Failure>(&upshot)) {
    if (uploads::why(*failure).empty() && !std::holds_alternative<uploads::Failure::Refused>(failure->value)) std::abort();
  } else if (std::get<uploads::Receipt>(upshot).short_.empty()) {
    std::abort();
  }
  return 0;
}
