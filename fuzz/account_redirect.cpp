// Any bytes reaching the sign-in's loopback listener: the request line is gathered within its
// limit, and every line gets one of the five pages or is given up, never a crash.
#include <cstdint>
#include <cstdlib>

#include "core/account/redirect.h"

namespace oauth = marrowvane_core::account::oauth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oauth::RequestLine line;
  for (size_t i = 0; i < size; ++i) {
    auto step = line.feed(static_cast<char>(data[i]));
    if (step == oauth::RequestLine::Step::TooLong) return 0;
    if (step == oauth::RequestLine::Step::Done) break;
  }
  if (line.bytes().size() > oauth::kMaxRequestLine) std::abort();
  auto a = oauth::answer_request_line(line.bytes(), "state");
  if (a && (a->title.empty() || (a->code && a->failure))) std::abort();
  return 0;
}
