// Feeds outside bytes to the walk of a USB configuration descriptor and to the reader of string
// descriptors. The walk must end, and what it finds must be two bulk endpoints of opposite
// directions that the bytes really hold.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/utf8.h"
#include "platform/usb/usb_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace usb = marrowvane_platform::usb;
  std::span<const uint8_t> bytes(data, size);
  if (!marrowvane_core::utf8::is_valid(usb::string_of(bytes))) std::abort();
  auto pair = usb::bulk_pair(bytes);
  if (!pair || !*pair) return 0;
  const auto& p = **pair;
  if (!(p.in & 0x80) || (p.out & 0x80)) std::abort();
  // Both addresses must come from bulk endpoint descriptors inside the walked bytes.
  auto held = [&](uint8_t address) {
    for (size_t off = 0; off + 4 <= size && data[off] >= 2; off += data[off])
      if (data[off + 1] == 5 && data[off] >= 4 && data[off + 2] == address && (data[off + 3] & 3) == 2) return true;
    return false;
  };
  if (!held(p.in) || !held(p.out)) std::abort();
  return 0;
}
