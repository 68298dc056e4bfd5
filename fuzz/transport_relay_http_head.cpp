// Feeds arbitrary bytes to the relay's HTTP head reader, as a request (the server's side) and as
// a response (the client's side): it must fail, wait for more, or give a head within the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/relay/http_head.h"

using namespace marrowvane_transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto read : {read_request_head, read_response_head}) {
    auto head = read(bytes);
    if (!head || !*head) continue;
    if ((*head)->size > bytes.size() || (*head)->size > kMaxHeadBytes) std::abort();
    for (const auto& [name, value] : (*head)->fields) {
      if (name.empty()) std::abort();
      (void)(*head)->lists(name, value);
    }
  }
  return 0;
}
