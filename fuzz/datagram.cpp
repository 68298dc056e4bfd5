// Datagrams come from other computers: decoding any bytes must give a message or a failure,
// never a crash, and a decoded pointer message must survive its compact form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol/message.h"

using marrowvane_core::protocol::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = Message::decode_datagram(bytes);
  if (!m) return 0;
  auto compact = m->encode_compact();
  if (!compact) return 0;
  auto again = Message::decode_datagram(*compact);
  if (!again) {
    // A coordinate from JSON may lie beyond single precision; it cannot travel compact.
    bool from_compact = size > 0 && data[0] >= 1 && data[0] <= 3;
    if (from_compact || again.error().message() != "a place that is not a number") __builtin_trap();
    return 0;
  }
  // Coordinates are rounded to single precision once; after that the form is stable.
  if (again->encode_compact() != compact) __builtin_trap();
  return 0;
}
