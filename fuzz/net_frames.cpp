// Random bytes cut into random pieces through the buffered frame reader's parser: the frames it
// hands out are the ones a whole-input parse finds, none is over the limit, and nothing is lost
// or made up between the frames and what is left.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/frame_buffer.h"
#include "net/framing.h"

using marrowvane_net::Bytes;
using marrowvane_net::FrameBuffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the limit, the second the size of the pieces the rest arrives in.
  size_t limit = size_t{data[0]} * 16;
  size_t piece = size_t{data[1]} % 64 + 1;
  std::span<const uint8_t> input(data + 2, size - 2);

  // The reference: the whole input at once.
  std::vector<Bytes> expected;
  bool expected_refusal = false;
  size_t at = 0;
  while (input.size() - at >= 4) {
    uint32_t n = (uint32_t(input[at]) << 24) | (uint32_t(input[at + 1]) << 16) | (uint32_t(input[at + 2]) << 8) |
                 uint32_t(input[at + 3]);
    if (n > limit) {
      expected_refusal = true;
      break;
    }
    if (input.size() - at - 4 < n) break;
    expected.emplace_back(input.begin() + static_cast<ptrdiff_t>(at + 4), input.begin() + static_cast<ptrdiff_t>(at + 4 + n));
    at += 4 + n;
  }

  FrameBuffer buffer;
  std::vector<Bytes> got;
  bool refused = false;
  for (size_t off = 0; off < input.size() && !refused; off += piece) {
    auto part = input.subspan(off, std::min(piece, input.size() - off));
    if (part.size() % 2)
      buffer.append(part);
    else
      buffer.append(Bytes(part.begin(), part.end()));
    for (;;) {
      auto frame = buffer.next(limit);
      if (!frame) {
        refused = true;
        break;
      }
      if (!*frame) break;
      if ((*frame)->size() > limit) __builtin_trap();
      got.push_back(std::move(**frame));
    }
  }
  if (refused != expected_refusal || got != expected) __builtin_trap();
  if (!refused) {
    Bytes rest = buffer.take_rest();
    if (rest.size() != input.size() - at || !std::equal(rest.begin(), rest.end(), input.begin() + static_cast<ptrdiff_t>(at)))
      __builtin_trap();
    if (buffer.size() != 0) __builtin_trap();
  }
  return 0;
}
