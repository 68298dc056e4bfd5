// NAT-PMP (RFC 6886) through libnatpmp: the router's outside address, then a UDP mapping, each
// answer checked against what was asked before it counts.
#pragma once

#include <natpmp.h>

#include <chrono>

#include "transport/nat/protocol.h"

namespace marrowvane_transport::nat {

// Waits for the answer to the request pending on `session` (libnatpmp resends it on its own
// schedule) until `deadline`.
marrowvane_core::Result<natpmpresp_t> natpmp_answer(natpmp_t& session, std::chrono::steady_clock::time_point deadline);
// The outside address of a public-address answer; refused unless it is one.
marrowvane_core::Result<SocketAddr> read_natpmp_address(const natpmpresp_t& answer);
// The mapping of a UDP mapping answer for `private_port`, at `outside`. With `deleting`, a zero
// lifetime and port are what is expected.
marrowvane_core::Result<Mapping> read_natpmp_mapping(const natpmpresp_t& answer, uint16_t private_port,
                                                     const SocketAddr& outside, bool deleting = false);

class NatPmpMapper : public MappingProtocol {
 public:
  MapProtocol protocol() const override { return MapProtocol::NatPmp; }
  marrowvane_core::Result<Mapping> map(const MapRequest& request) override;
  [[nodiscard]] marrowvane_core::Status unmap(const MapRequest& request) override;

 private:
  std::optional<uint16_t> public_port_;
};

}  // namespace marrowvane_transport::nat
