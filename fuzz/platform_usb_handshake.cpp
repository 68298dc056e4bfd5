// What a phone says while it is switched to the cable and first speaks on it: its answer to
// "get protocol", the strings that name it (shown to the user) and the hello that opens the
// link. The first byte picks the reader. Whatever the bytes, nothing crashes; a protocol read
// is never 0; a name is clean UTF-8 of at most a device name's length, never empty; a hello
// that reads writes back to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/cable/transport.h"
#include "core/device.h"
#include "core/utf8.h"
#include "platform/usb/usb_cables.h"
#include "platform/usb/usb_host.h"

namespace {

namespace usb = marrowvane_platform::usb;
namespace cable = marrowvane_core::cable;

void protocol(std::span<const uint8_t> answer) {
  auto version = usb::accessory_protocol(answer);
  if (version && (*version == 0 || answer.size() < 2)) std::abort();
}

void name(std::span<const uint8_t> bytes) {
  // The first half as the product's string, the rest as the maker's.
  usb::DeviceDescription device;
  const auto half = bytes.size() / 2;
  if (!bytes.empty() && bytes[0] % 2) device.product_name = usb::string_of(bytes.subspan(0, half));
  device.manufacturer = usb::string_of(bytes.subspan(half));
  const auto shown = usb::name_of(device);
  if (shown.empty() || !marrowvane_core::utf8::is_valid(shown) ||
      marrowvane_core::utf8::length(shown) > marrowvane_core::device::kMaxNameChars)
    std::abort();
}

void hello(std::span<const uint8_t> bytes) {
  auto read = cable::Hello::decode(bytes);
  if (!read) return;
  const auto again = read->encode();
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: protocol(rest); break;
    case 1: name(rest); break;
    default: hello(rest); break;
  }
  return 0;
}
