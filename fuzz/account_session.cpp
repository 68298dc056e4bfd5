// Any bytes as `account.json` either read as a session that writes back to the same stored
// fields, or fail with a positioned reason; any bytes as a failed reply's body give a non-empty
// short text.
#include <cstdint>
#include <cstdlib>

#include "core/http/http.h"
#include "core/account/session.h"

namespace acc = marrowvane_core::account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = acc::session::Session::parse(text);
  if (s) {
    auto again = acc::session::Session::parse(s->to_text());
    if (!again || !again->same_stored(*s)) std::abort();
  } else if (s.error().message().find(" at line ") == std::string::npos) {
    std::abort();
  }
  uint16_t status = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 400;
  if (marrowvane_core::http::brief_error(text, status).empty()) std::abort();
  return 0;
}
