// Choosing among the paths to one peer. The program may give the endpoint a selector; the
// endpoint asks it which path to use whenever it weighs a peer's paths. Our connections each run
// on one path, so a peer's paths are the paths of its connections: those of a dial's attempts
// while it races, and the one path of each connection after.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "transport/transport.h"

namespace marrowvane_transport {

// One path to a peer as a selector weighs it.
struct PeerPath {
  RemoteAddr remote;
  // This side's IP address on the path, when the endpoint knows it (not for a wildcard bind).
  std::optional<SocketAddr> local;
  // The path's round-trip time; none while it has no statistics yet.
  std::optional<std::chrono::microseconds> rtt;
  // Two paths are the same when their kind, remote and local address agree.
  bool same_as(const PeerPath& other) const { return remote == other.remote && local == other.local; }
};

class PathSelector {
 public:
  virtual ~PathSelector() = default;
  // The index of the path to use, or nothing to keep the current one. `current` is the path in
  // use now, when there is one. Runs on the endpoint's thread: it must not wait.
  virtual std::optional<size_t> select(std::span<const PeerPath> paths, const std::optional<PeerPath>& current) const = 0;
  // Whether a dial whose attempt over `answered` has completed its handshake should still wait
  // a little for an attempt over `pending`, because that path would be chosen over it.
  virtual bool worth_waiting_for(const PeerPath& pending, const PeerPath& answered) const = 0;
};

}  // namespace marrowvane_transport
