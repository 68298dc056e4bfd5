// Feeds arbitrary datagrams to the probe reader, as the QUIC socket hands it whatever does not
// start like QUIC: no crash, a probe it takes is written back byte for byte, and nothing the
// reader takes is a QUIC datagram.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "transport/nat/probe.h"

using namespace marrowvane_transport::nat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto probe = read_probe(bytes);
  if (!probe) return 0;
  if (is_quic_datagram(bytes)) std::abort();
  auto again = write_probe(*probe);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
