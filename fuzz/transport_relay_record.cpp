// Feeds arbitrary texts to the address record reader: refused, or a record that holds only
// outside addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/relay/record.h"

using namespace marrowvane_transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Key key{};
  if (auto record = read_record(text, key)) {
    for (const auto& a : record->addresses)
      if (!is_outside_address(a)) std::abort();
  }
  return 0;
}
