// Feeds arbitrary datagrams to the PCP MAP answer reader as if they came from the gateway: no
// crash, and an answer taken as a grant always names an outside port and a lifetime.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "transport/nat/pcp.h"

using namespace marrowvane_transport;
using namespace marrowvane_transport::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PcpMapRequest request;
  request.client = SocketAddr::v4_addr({192, 168, 1, 2}, 4242);
  // The request's nonce and port are taken from the input, so matching answers are reached.
  if (size >= 36) std::memcpy(request.nonce.data(), data + 24, request.nonce.size());
  if (size >= 42) request.client.port = static_cast<uint16_t>(data[40] << 8 | data[41]);
  for (uint32_t lifetime : {7200u, 0u}) {
    request.lifetime = lifetime;
    auto answer = read_pcp_map_answer(std::span<const uint8_t>(data, size), request);
    if (answer && lifetime != 0 && (answer->lifetime == 0 || answer->external.port == 0)) std::abort();
  }
  return 0;
}
