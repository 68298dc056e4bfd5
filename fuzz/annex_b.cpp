// Random bytes as compressed frames: the start-code conversion, the unit scan and the split
// into parameter sets never read outside the frame and keep their promises.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/annex_b.h"

using namespace marrowvane_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (bool hevc : {false, true}) {
    auto split = annex_b::split(bytes, hevc);
    for (auto u : split.units) {
      if (u.empty() || u.data() < data || u.data() + u.size() > data + size) __builtin_trap();
      if (u.back() == 0) __builtin_trap();
    }
    for (const auto& s : split.parameter_sets)
      if (s.empty()) __builtin_trap();
  }
  for (size_t offset : {size_t{0}, size / 2, size + 1}) {
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    annex_b::start_codes_in_place(buf, offset);
    if (buf.size() > size) __builtin_trap();
    if (offset <= size && buf.size() < std::min(offset, size)) __builtin_trap();
  }
  return 0;
}
