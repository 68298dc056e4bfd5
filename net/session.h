// One session per connection with a peer: the handshake, then registration with `Net`, the
// message loop on the control stream and datagrams, and the recorded end.
#pragma once

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "net/handshakes.h"
#include "net/net.h"
#include "net/pointer_lane.h"

#include "net/namespace.h"

namespace marrowvane_net {

inline constexpr auto kPathInterval = std::chrono::seconds(2);
// How long a session asked to prove its link waits for the peer's answer: a few round trips of
// a slow path, and short enough that a lost link is dialled again within seconds.
inline constexpr auto kProbeWait = std::chrono::milliseconds(1000);
// How long a session that lost its place to another of the same peer still delivers what the
// peer wrote on it, and how long one whose peer moved away waits for the other to reach it.
inline constexpr auto kSettleWait = std::chrono::seconds(3);

// Runs the whole session; a failure is a session that ended in a way that counts as a fault.
asio::awaitable<Status> run_session(std::shared_ptr<marrowvane_transport::Connection> connection,
                                    std::optional<Dialing> dialing, std::optional<Admission> ticket,
                                    std::shared_ptr<const NetConfig> config, std::shared_ptr<Net> net, bool dialled);

// Whether a new round trip differs enough from the last to report a changed path.
bool path_changed(const Link& before, const Link& now);

}  // namespace marrowvane_net
