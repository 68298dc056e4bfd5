// Compressed frames between the length-header form of NAL units and the start-code form
// (H.264 / H.265 Annex B) that travels between computers, and the split of a frame into its
// parameter sets and the units to decode. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace marrowvane_core::annex_b {

using Unit = std::span<const uint8_t>;

// Rewrites every 4-byte big-endian length header from `offset` on into 00 00 00 01 and cuts the
// bytes after the last whole unit. An offset past the end leaves the buffer as it is.
void start_codes_in_place(std::vector<uint8_t>& buffer, size_t offset);

// The NAL units of a frame, without start codes and trailing zeros; views into the frame.
std::vector<Unit> units(std::span<const uint8_t> frame);

struct Split {
  // Copies of the parameter-set units, in order.
  std::vector<std::vector<uint8_t>> parameter_sets;
  // The other units to decode, in order; views into the frame.
  std::vector<Unit> units;
};

// Delimiters and filler are dropped.
Split split(std::span<const uint8_t> frame, bool hevc);

// The unit's type: H.264 the low 5 bits of its first byte, HEVC bits 1-6.
uint8_t unit_type(Unit unit, bool hevc);

}  // namespace marrowvane_core::annex_b
