// Whether a peer in the middle of its handshake is let in: from the blocked list, the paired
// computers and the pairing requests, or by asking the user here.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/device.h"
#include "net/net.h"

#include "net/namespace.h"

namespace marrowvane_net {

// What became of a question about an arriving computer.
struct Asked {
  enum class Kind { LetIn, Declined, Unanswered, TakenOver, Refused } kind = Kind::Unanswered;
  std::string reason;  // for Refused
};

// Asks the user here whether to let the computer in, within 60 s of the first asking, at most
// five questions in ten minutes and one computer at a time per kind of path unless exempt. Ends
// early when the connection closes.
asio::awaitable<Asked> ask_about_arrival(std::shared_ptr<Net> net, const NetConfig& config,
                                         device::DeviceInfo peer, Ground ground, bool exempt,
                                         std::shared_ptr<marrowvane_transport::Connection> connection);

struct Decision {
  enum class Kind { LetIn, TurnDown, TakenOver } kind = Kind::TurnDown;
  marrowvane_net::LetIn how = marrowvane_net::LetIn::Paired;
  std::string reason;
};

asio::awaitable<Decision> decide_admission(std::shared_ptr<Net> net, const NetConfig& config, const std::string& peer,
                                           bool peer_request, Ground ground, const device::DeviceInfo& device,
                                           std::shared_ptr<marrowvane_transport::Connection> connection);

}  // namespace marrowvane_net
