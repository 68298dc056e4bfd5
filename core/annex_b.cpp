/*
 * Converts length-prefixed NAL units to start-code form in place. It also splits start-code frames
 * into views of their units and sorts those units by type into copied parameter sets and views to
 * decode.
 */
#include "core/annex_b.h"

namespace marrowvane_core::annex_b {

void start_codes_in_place(std::vector<uint8_t>& buffer, size_t offset) {
  size_t p = offset;
  const size_t end = buffer.size();
  // Each pass reads a 4-byte big-endian length n, and a zero or overlong n stops the loop. For
  // example, with 12 bytes of 00 00 00 05, five unit bytes and three spare bytes, p reaches 9 and
  // the last three bytes are cut.
  while (p <= end && end - p >= 4) {
    const uint64_t n = (uint64_t(buffer[p]) << 24) | (uint64_t(buffer[p + 1]) << 16) | (uint64_t(buffer[p + 2]) << 8) |
                       uint64_t(buffer[p + 3]);
    if (n == 0 || n > end - p - 4) break;
    buffer[p] = 0;
    buffer[p + 1] = 0;
    buffer[p + 2] = 0;
    buffer[p + 3] = 1;
    p += 4 + n;
  }
  // The p <= end check keeps an offset past the end from growing the buffer.
  if (p <= end) buffer.resize(p);
}

std::vector<Unit> units(std::span<const uint8_t> frame) {
  std::vector<Unit> out;
  if (frame.size() < 3) return out;
  std::vector<size_t> starts;
  // Each 00 00 01 marks a start. The extra zero of a four-byte start code ends the previous unit
  // and is trimmed below.
  for (size_t i = 0; i + 3 <= frame.size();) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : frame.size();
    while (end > begin && frame[end - 1] == 0) --end;
    if (end > begin) out.push_back(frame.subspan(begin, end - begin));
  }
  return out;
}

uint8_t unit_type(Unit unit, bool hevc) {
  if (unit.empty()) return 0;
  return hevc ? uint8_t((unit[0] >> 1) & 0x3F) : uint8_t(unit[0] & 0x1F);
}

Split split(std::span<const uint8_t> frame, bool hevc) {
  Split out;
  for (Unit u : units(frame)) {
    if (u.empty()) continue;
    const uint8_t t = unit_type(u, hevc);
    const bool parameter_set = hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8 || t == 13);
    const bool dropped = hevc ? (t >= 35 && t <= 38) : (t == 9 || t == 12);
    // Parameter sets are copied, while the other units stay views into the frame.
    if (parameter_set) out.parameter_sets.emplace_back(u.begin(), u.end());
    else if (!dropped) out.units.push_back(u);
  }
  return out;
}

}  // namespace marrowvane_core::annex_b
