// This computer's outside addresses, for the address record published at the home relay: the
// one a STUN Binding to the home relay saw, and the router's port mapping. LAN addresses are
// never among them.
//
// Each time the home relay (re)connects (as it does at once when the network changed), the
// address is learned again and the port mapped again; `changed` is then called (on this object's
// or the mapper's thread) when the addresses moved, so the record is published again. Dropping
// it deletes the mapping.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/nat/mapper.h"

namespace marrowvane_transport::nat {

// A STUN Binding answer: the address `seen` by the server, for a request sent from `local_port`.
struct StunSeen {
  SocketAddr seen;
  uint16_t local_port = 0;
  // Asked from the endpoint's own socket: what the server saw is where that socket is reached.
  bool from_endpoint = false;
};

// Asks the STUN server at `server` from a socket of its own; resent after 250 ms, doubling,
// until the time-out.
marrowvane_core::Result<StunSeen> stun_probe(const SocketAddr& server, std::chrono::milliseconds timeout);

// The outside addresses at which the endpoint's UDP port `endpoint_port` can be reached. The
// STUN answer came for another socket: it counts only when the router kept that socket's port,
// as then it keeps the endpoint's too.
std::vector<SocketAddr> outside_addresses(const std::optional<StunSeen>& stun, const std::optional<Mapping>& mapping,
                                          uint16_t endpoint_port);

// The port to map for an endpoint bound to `bound`; none when it listens on loopback alone.
std::optional<uint16_t> mappable_port(const std::vector<SocketAddr>& bound);

struct OutsideOptions {
  // The endpoint's UDP port.
  uint16_t port = 0;
  // The relays' STUN port (the relay program's default).
  uint16_t stun_port = 3478;
  std::chrono::milliseconds stun_timeout{1500};
  // Asks STUN from the endpoint's own socket; without it a socket of its own asks.
  std::function<marrowvane_core::Result<StunSeen>(const SocketAddr& server, std::chrono::milliseconds timeout)> stun;
  // Port mapping; its `port` and `changed` are set here.
  MapperOptions mapper;
  // The addresses moved.
  std::function<void()> changed;
};

class OutsideAddresses {
 public:
  explicit OutsideAddresses(OutsideOptions options);
  ~OutsideAddresses();
  OutsideAddresses(const OutsideAddresses&) = delete;
  OutsideAddresses& operator=(const OutsideAddresses&) = delete;

  // Ends this object's thread and the mapper's, deleting the mapping. Its callbacks may take a
  // reference of their own, and the last reference dropped on one of those threads could not
  // wait for it: the owner calls this while it still holds one, and never from a callback.
  void stop();
  // The home relay at `relay_url` connected: learn and map again.
  void relay_connected(const std::string& relay_url);
  std::vector<SocketAddr> addresses() const;
  std::optional<Mapping> mapping() const { return mapper_ ? mapper_->mapping() : std::nullopt; }

 private:
  void run();
  void update();

  OutsideOptions options_;
  // Guards everything below. Taken before the mapper's own lock, never while holding it: the
  // mapper calls back without its lock held.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false, asked_ = false;
  std::string relay_url_;
  std::optional<StunSeen> stun_;
  std::vector<SocketAddr> addresses_;
  std::unique_ptr<PortMapper> mapper_;
  std::thread thread_;
};

}  // namespace marrowvane_transport::nat
