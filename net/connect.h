// Making sessions: dialling a peer, accepting arriving connections, and the network start-up.
#pragma once

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/handshakes.h"
#include "net/net.h"
#include "transport/transport.h"

#include "net/namespace.h"

namespace marrowvane_net {

inline constexpr auto kDialWait = std::chrono::seconds(20);
inline constexpr auto kArrivalWait = std::chrono::seconds(10);
// The QUIC transport error of a peer that accepts none of the offered ALPN identifiers.
inline constexpr uint64_t kNoApplicationProtocol = 0x178;

// One dial and the session on it; its outcome goes to the back-off and the mismatches.
asio::awaitable<void> dial_peer(Dialing guard, std::string id, std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net,
                                marrowvane_transport::PeerAddr target);

asio::awaitable<void> accept_arrivals(std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                      std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config,
                                      std::shared_ptr<Handshakes> handshakes);

asio::awaitable<void> serve_arrival(std::unique_ptr<marrowvane_transport::Incoming> incoming, Arriving arriving,
                                    std::shared_ptr<Handshakes> handshakes, std::shared_ptr<Net> net,
                                    std::shared_ptr<const NetConfig> config);

// Tells a computer of an older protocol, in its own handshake, that it must be updated.
asio::awaitable<Status> turn_away_outdated(std::shared_ptr<marrowvane_transport::Connection> connection,
                                           std::string id, uint16_t protocol, std::shared_ptr<Net> net,
                                           std::shared_ptr<const NetConfig> config);

// Starts accepting arrivals on an endpoint bound with `alpns()`.
std::shared_ptr<Handshakes> start_networking(asio::any_io_executor ex,
                                             std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                                             std::shared_ptr<Net> net, std::shared_ptr<const NetConfig> config);

// The dial starter for `dial_round`: one detached `dial_peer` per computer.
DialStarter dial_starter(asio::any_io_executor ex, std::shared_ptr<marrowvane_transport::Endpoint> endpoint,
                         std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net);

}  // namespace marrowvane_net
