#include "platform/x11/selection_reply.h"

#include <algorithm>
#include <cstring>

namespace marrowvane_platform::x11 {

namespace {
// Atoms are 29-bit values; None is 0.
constexpr unsigned long kLastAtom = (1ul << 29) - 1;
}  // namespace

std::vector<unsigned long> offered_targets(const Property& answer) {
  std::vector<unsigned long> out;
  if (answer.format != 32) return out;
  for (size_t at = 0; at + sizeof(long) <= answer.bytes.size(); at += sizeof(long)) {
    unsigned long atom = 0;
    // The bytes need not be aligned for a long.
    std::memcpy(&atom, answer.bytes.data() + at, sizeof atom);
    if (atom == 0 || atom > kLastAtom || std::find(out.begin(), out.end(), atom) != out.end()) continue;
    out.push_back(atom);
  }
  return out;
}

bool IncrAnswer::begin(const Property& announcement) const {
  if (announcement.format != 32 || announcement.bytes.size() < sizeof(long)) return true;
  long size = 0;
  std::memcpy(&size, announcement.bytes.data(), sizeof size);
  // Only the low 32 bits came from the owner.
  return static_cast<unsigned long>(size) % (1ul << 32) <= limit_;
}

IncrAnswer::Step IncrAnswer::add(Property piece) {
  if (piece.bytes.empty()) return Step::Whole;
  if (piece.bytes.size() > room()) return Step::TooLarge;
  whole_.type = piece.type;
  whole_.format = piece.format;
  whole_.bytes += piece.bytes;
  return Step::More;
}

}  // namespace marrowvane_platform::x11
