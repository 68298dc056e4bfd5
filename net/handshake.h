// The first half of every session: on the control stream both computers prove their keys,
// swap device records, decide whether to let each other in and swap their trust groups.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "net/handshakes.h"
#include "net/net.h"

#include "net/namespace.h"

namespace marrowvane_net {

// What a successful handshake hands to the established session.
struct Handshaken {
  std::string peer_id;
  marrowvane_transport::BiStream control;
  device::DeviceInfo peer;
  std::optional<std::string> peer_relay;
  bool direct_redial = false;
  std::optional<std::string> legacy_id;
  // Whether our Hello carried our full record (otherwise the session sends it after).
  bool hello_trusted = false;
  // The record our Hello carried, so the session can send it again should it change before
  // the session is in the peer table, where changes reach it.
  device::DeviceInfo hello_device;
};

// Runs the handshake as the dialling side (dialled) or the accepting side. The ticket of an
// admitted stranger is dropped once the Ready messages were exchanged.
asio::awaitable<Result<Handshaken>> handshake(std::shared_ptr<marrowvane_transport::Connection> connection,
                                              std::optional<Admission>& ticket, const NetConfig& config,
                                              std::shared_ptr<Net> net, bool dialled);

// Tells the peer why it is turned away, waits up to 3 s for it to close, then closes with
// code 1 "rejected". Never fails.
asio::awaitable<void> reject_and_close(std::shared_ptr<marrowvane_transport::Connection> connection,
                                       marrowvane_transport::SendStream& send, std::string reason);

// This computer's record as a trusted Hello carries it now: shortened while sharing is stopped.
device::DeviceInfo hello_record(const NetConfig& config, const Net& net);

// Writes one message as a frame within the limit.
asio::awaitable<Status> write_message_within(std::chrono::seconds limit, marrowvane_transport::SendStream& send,
                                             protocol::Message message);

}  // namespace marrowvane_net
