// Feeds arbitrary datagrams to the STUN readers, as the relay reads requests and a client reads
// answers: no crash, and the relay never answers with more bytes than it was sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/relay/stun.h"

using namespace marrowvane_transport;
using namespace marrowvane_transport::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto id = read_stun_binding_request(bytes)) {
    SocketAddr v6;
    v6.v6 = true;
    auto answer = stun_binding_response(*id, v6);
    // The relay answers only when this holds; a request this reader takes must allow it sometimes,
    // and the padded request always.
    if (stun_binding_request(*id).size() < answer.size()) std::abort();
  }
  TransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  (void)read_stun_binding_response(bytes, id);
  return 0;
}
