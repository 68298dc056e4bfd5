// The icon reader: whatever a window puts in its icon property, reading it gives a 64 × 64
// picture or nothing, and never reads outside the property.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/wm_icon.h"

namespace wi = marrowvane_platform::linux_::wm_icon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole 32-bit words, in an allocation of exactly that size so overreads are caught.
  std::vector<uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  auto rgba = wi::to_rgba64(words);
  if (rgba && rgba->size() != size_t(wi::kSide) * wi::kSide * 4) std::abort();
  return 0;
}
