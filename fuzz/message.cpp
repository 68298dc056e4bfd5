// Frame bodies of the control stream come from other computers: decoding any bytes must give
// a message or a failure, never a crash, and what decodes must survive its own encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/protocol/message.h"

using marrowvane_core::protocol::Message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = Message::decode(bytes);
  if (!m) return 0;
  auto again = Message::decode(m->encode());
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
