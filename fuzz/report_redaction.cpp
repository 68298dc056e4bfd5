// Whatever text a log, a settings file or a crash message holds, the redaction, the log cut
// and the settings rewrite give valid UTF-8, never crash, and a line never grows without bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/report/cut.h"
#include "core/report/redact.h"
#include "core/utf8.h"

namespace report = marrowvane_core::report;
namespace utf8 = marrowvane_core::utf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string line = text.substr(0, text.find('\n'));
  std::string redacted = report::redact_line(line, std::string("/home/fuzz"));
  if (!utf8::is_valid(redacted)) std::abort();
  if (report::redact_line(line) .size() > 8 * line.size() + 16) std::abort();
  for (bool detailed : {false, true}) {
    std::string cut = report::cut_log(text, detailed);
    if (!utf8::is_valid(cut)) std::abort();
  }
  if (auto doc = marrowvane_core::json::parse(text)) {
    report::redact_config(*doc);
    if (!utf8::is_valid(report::pretty_redacted(*doc))) std::abort();
  }
  return 0;
}
