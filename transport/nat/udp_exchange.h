// One request and its answer over UDP, as PCP and STUN ask: from a socket of its own connected
// to the server (so only the server's datagrams arrive), resent after 250 ms and then at
// doubling waits until the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"
#include "transport/transport.h"

namespace marrowvane_transport::nat {

enum class Heard {
  Done,     // the answer: the exchange ends
  Ignored,  // not the answer (a late or stray datagram): keep waiting
};

// Sends `request` to `to` (IPv4) and hands each datagram from it to `hear` until it says Done.
// Fails on the time-out, or at once when the server's host says nothing listens on that port.
// `local_port`, when given, receives the port the socket was sent from.
[[nodiscard]] marrowvane_core::Status exchange_udp(const SocketAddr& to, std::span<const uint8_t> request,
                                                   std::chrono::milliseconds timeout,
                                                   const std::function<Heard(std::span<const uint8_t>)>& hear,
                                                   uint16_t* local_port = nullptr);

}  // namespace marrowvane_transport::nat
