// Feeds outside bytes to the reader of Bluetooth beacon values. What a value names, made into a
// beacon and encoded again, must decode to the same sightings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/nearby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace nearby = marrowvane_core::nearby;
  auto ds = nearby::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ds.empty()) return 0;
  if (ds.size() > nearby::kMaxAddrs) std::abort();
  nearby::Beacon b{ds[0].id, ds[0].name, {}};
  for (const auto& d : ds) {
    if (d.id != b.id || d.name != b.name || !nearby::acceptable(d.addr)) std::abort();
    b.addrs.push_back(d.addr);
  }
  const std::string again_text = nearby::encode(b);
  // An encoding may outgrow the reading limit (a long name, eight long addresses); readers
  // refuse those by design.
  if (again_text.size() > nearby::kMaxValueBytes) return 0;
  if (nearby::decode(again_text) != ds) std::abort();
  return 0;
}
