// The update check's readers of outside bytes: the manifest and its signature (the first byte
// chooses how the rest is split between them), the dates and versions in it, and a download's
// Content-Range header. Whatever comes, a value or a refusal, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/update/download.h"
#include "core/update/manifest.h"

namespace update = marrowvane_core::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (marrowvane_core::log::set_filter("off"), true);
  (void)quiet;
  if (size == 0) return 0;
  std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = all.empty() ? 0 : data[0] % (all.size() + 1);
  const auto manifest = all.substr(0, cut), signature = all.substr(cut);
  // The test key, so that a signature that happens to verify reaches the reader.
  (void)update::verify_with("4cf1e53990ff76052855ee8c8be03b70d29fd9d4debce48356097bc7150099d4", manifest,
                                      signature);
  if (auto m = update::read_manifest(all)) {
    (void)update::is_newer("0.1.13", m->version);
    if (auto when = update::parse_rfc3339(m->published)) (void)update::show(*when);
  }
  if (auto when = update::parse_rfc3339(all)) {
    auto shown = update::show(*when);
    if (shown.size() < 25) __builtin_trap();
  }
  (void)update::is_newer(manifest, signature);
  (void)update::range_start({{"content-range", std::string(all)}});
  return 0;
}
