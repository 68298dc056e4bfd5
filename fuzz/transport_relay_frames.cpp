// Feeds arbitrary bytes to the relay's frame reader, as a hostile client would send them to the
// server or a hostile server to the client, cut at an arbitrary point: the reader must fail or
// give frames that encode back to the very bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/relay/frames.h"

using namespace marrowvane_transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says where the stream is cut in two.
  size_t cut = data[0] % size;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  cut = std::min(cut, bytes.size());
  FrameReader reader;
  std::vector<uint8_t> taken;
  auto drain = [&] {
    for (;;) {
      auto frame = reader.next();
      if (!frame) return false;
      if (!*frame) return true;
      encode(**frame, taken);
    }
  };
  reader.feed(bytes.subspan(0, cut));
  bool ok = drain();
  if (ok) {
    reader.feed(bytes.subspan(cut));
    ok = drain();
  }
  // What the reader took is exactly a prefix of what it was given.
  if (taken.size() > bytes.size() || !std::equal(taken.begin(), taken.end(), bytes.begin())) std::abort();
  if (ok && taken.size() + reader.buffered() != bytes.size()) std::abort();
  return 0;
}
