// PCP (RFC 6887) MAP requests for one UDP port: our own 60-byte request and the reader of the
// router's answer, then the protocol object that sends them to the gateway's port 5351.
//
// An answer counts only when it is a MAP answer to this very request (version, opcode, nonce,
// protocol and internal port all match) and, on success, names an outside address and port.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "transport/nat/protocol.h"

namespace marrowvane_transport::nat {

inline constexpr uint16_t kPcpPort = 5351;
inline constexpr size_t kPcpMapBytes = 60;
// No PCP message is larger.
inline constexpr size_t kPcpMaxBytes = 1100;

using PcpNonce = std::array<uint8_t, 12>;

struct PcpMapRequest {
  SocketAddr client;  // this computer's address, as the router sees it; its port is the one mapped
  PcpNonce nonce{};
  uint32_t lifetime = 0;  // seconds; 0 deletes
  // The outside address and port asked for; unspecified leaves the choice to the router.
  std::optional<SocketAddr> suggested;
};

struct PcpMapAnswer {
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  SocketAddr external;
};

std::array<uint8_t, kPcpMapBytes> pcp_map_request(const PcpMapRequest& request);
// The router's answer to `request`; a refusal names the router's result code.
marrowvane_core::Result<PcpMapAnswer> read_pcp_map_answer(std::span<const uint8_t> answer, const PcpMapRequest& request);

class PcpMapper : public MappingProtocol {
 public:
  MapProtocol protocol() const override { return MapProtocol::Pcp; }
  marrowvane_core::Result<Mapping> map(const MapRequest& request) override;
  [[nodiscard]] marrowvane_core::Status unmap(const MapRequest& request) override;

 private:
  marrowvane_core::Result<PcpMapAnswer> exchange(const MapRequest& request, const PcpMapRequest& map);
  // Kept across renewals: the router knows the mapping by it.
  std::optional<PcpNonce> nonce_;
  std::optional<SocketAddr> external_;
};

}  // namespace marrowvane_transport::nat
