// Feeds arbitrary datagrams to the relay's DNS reader, as queries to the relay and as answers to
// a client: no crash, no answer to an answer, and nothing beyond what the asker can take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/relay/dns.h"

using namespace marrowvane_transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto answer = answer_dns(bytes, "relay.example.com", [](const Key& k) -> std::optional<std::string> {
    if (k[0] & 1) return std::string(k[1] * 4, 'r');
    return std::nullopt;
  });
  if (answer) {
    if (size >= 3 && (data[2] & 0x80)) std::abort();
    if (answer->size() > 1232) std::abort();
  }
  uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)read_txt_answer(bytes, id);
  return 0;
}
