// STUN Binding (RFC 8489) as far as learning one's outside address needs: the request a client
// sends, the relay's answer with the XOR-MAPPED-ADDRESS it saw, and both readers.
//
// Requests are padded to at least the size of any answer, and the relay answers only requests at
// least as large as the answer, so it can never be used to amplify a forged sender's traffic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transport/transport.h"

namespace marrowvane_transport::relay {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr size_t kStunHeaderBytes = 20;
// The size of a padded request: the largest answer (IPv6) fits within it.
inline constexpr size_t kStunRequestBytes = 48;

std::vector<uint8_t> stun_binding_request(const TransactionId& id);
// The transaction of a Binding request, or none for anything else.
std::optional<TransactionId> read_stun_binding_request(std::span<const uint8_t> datagram);
std::vector<uint8_t> stun_binding_response(const TransactionId& id, const SocketAddr& seen);
// The mapped address of a Binding success answer to this transaction, or none.
std::optional<SocketAddr> read_stun_binding_response(std::span<const uint8_t> datagram, const TransactionId& id);

}  // namespace marrowvane_transport::relay
