// An in-memory network with the endpoint interfaces of transport.h, for unit tests of the
// layers above: no sockets, no threads, no TLS. Everything a test may want to steer is steered
// here: flow-control windows, datagram size, paths and round-trip times, how a connection ends,
// and time (idle time-outs follow a fake clock that moves only when told).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/settings.h"
#include "transport/transport.h"

namespace marrowvane_transport {

class MemoryNetwork {
 public:
  static std::shared_ptr<MemoryNetwork> create();
  virtual ~MemoryNetwork() = default;

  // An endpoint with this identity, reachable by its key. It accepts the given ALPN identifiers;
  // the settings give its idle time-out, initial stream limits and receive window.
  virtual std::shared_ptr<Endpoint> endpoint(PublicKey key, std::vector<std::string> alpns,
                                             TransportSettings settings = {}) = 0;

  // The controls below act on one side of a connection (the handle given).
  // The largest datagram that side may send; nothing disables datagrams.
  virtual void set_max_datagram_size(Connection& conn, std::optional<size_t> size) = 0;
  // The paths that side reports.
  virtual void set_paths(Connection& conn, std::vector<PathInfo> paths) = 0;
  // Ends the connection on both sides as the network would: `reason` is what this side sees;
  // the peer sees the matching kind (an application or transport close becomes the peer's
  // ApplicationClosed or ConnectionClosed; other kinds are seen alike).
  virtual void sever(Connection& conn, CloseReason reason) = 0;

  // What that side sends from now on is lost on the way, as over a link that went dead while
  // the peer has not noticed: its writes complete and nothing arrives.
  virtual void silence(Connection& conn) = 0;

  // Moves the fake clock; connections idle for longer than their time-out close as TimedOut.
  virtual void advance(std::chrono::milliseconds by) = 0;
  // Makes the next dials to this key fail with this error (once per call).
  virtual void refuse_next_dial(PublicKey key, Error error) = 0;
  // Sets the count of relay throttle notices an endpoint of this network reports.
  virtual void set_relay_throttle_notices(Endpoint& endpoint, uint64_t count) = 0;
};

}  // namespace marrowvane_transport
