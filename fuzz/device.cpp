// Feeds outside bytes to the device record reader. Whatever reads must write and read back
// to the same record, since every cleaning step gives a value that cleans to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using marrowvane_core::device::DeviceInfo;
  auto d = DeviceInfo::deserialize(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d) return 0;
  std::string text;
  DeviceInfo::serialize(text, *d);
  auto again = DeviceInfo::deserialize(text);
  if (!again || !(*again == *d)) std::abort();
  return 0;
}
