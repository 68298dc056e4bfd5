// The one object through which the program sees the peer network. It owns three parts, each
// with its own locks and its own file family: the peer table (the computers connected now and
// sending to them), the trust book (who belongs to the trust group) and the dial book (when
// and where to dial). `Net` itself keeps only this computer's id, the runtime's event channel,
// and the tunnels served here. No operation waits on the network or on a full channel, and no
// part holds one of its locks while it calls another part. Where the settings' paired map is
// locked together with a lock of `Net`, the paired map is taken first.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/async/channel.h"
#include "core/async/sync.h"
#include "core/history.h"
#include "net/dial_book.h"
#include "net/events.h"
#include "net/locked.h"
#include "net/net_config.h"
#include "net/opener.h"
#include "net/peer_table.h"
#include "net/trust_book.h"

#include "net/namespace.h"

namespace marrowvane_net {

class Net : public std::enable_shared_from_this<Net> {
 public:
  static std::shared_ptr<Net> new_(std::span<const uint8_t, 32> public_key, std::optional<std::string> legacy_id,
                                   async::Sender<NetEvent> events);
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  const std::string& id() const { return id_; }
  const std::optional<std::string>& legacy_id() const { return legacy_id_; }
  // Whether `id` names this computer, by its id or the one it had before.
  bool is_own(const std::string& id) const { return id == id_ || (legacy_id_ && id == *legacy_id_); }

  PeerTable& peers() { return peers_; }
  const PeerTable& peers() const { return peers_; }
  TrustBook& trust() { return trust_; }
  const TrustBook& trust() const { return trust_; }
  DialBook& dials() { return dials_; }
  const DialBook& dials() const { return dials_; }

  // Sends an event to the runtime; dropped when it no longer listens.
  void emit(NetEvent event) const;
  // Whether the runtime no longer takes network events.
  bool events_closed() const { return events_.is_closed(); }
  async::Sender<NetEvent> event_sender() const { return events_; }

  // ---- Tunnels served here, the relay in use, the announcer's pace ----

  // Opens a tunnel through a connected peer; refused at once while sharing is stopped here, and
  // a refusal when the peer is not connected.
  asio::awaitable<Opened> tunnel(std::string id, std::string host, uint16_t port);
  // Counts of tunnels served to internet hosts per peer; the first opening and the last closing
  // for a peer are reported as `NetEvent::TunnelsChanged`.
  void tunnel_opened(const std::string& id);
  void tunnel_closed(const std::string& id);
  // Counts of tunnels served to a port of this computer, per port and peer.
  void visit_opened(uint16_t port, const std::string& id);
  void visit_closed(uint16_t port, const std::string& id);
  std::map<std::string, uint64_t> tunnels() const;
  std::map<uint16_t, std::map<std::string, uint64_t>> visits() const;
  // The relay URL this computer's endpoint uses now, kept current by the relay watcher.
  std::optional<std::string> relay() const;
  void set_relay(std::optional<std::string> url);
  // Whether the local-network announcer goes at its slow pace.
  async::Watch<bool>& slow_announcements() { return slow_announcements_; }
  // Counts this computer's network changes and wakes; discovery announces again at each.
  std::shared_ptr<std::atomic<uint64_t>> network_changes() const { return network_changes_; }
  // This computer woke or its network changed: discovery announces again, the home relay
  // connects again, every session proves its link, and each of `paired` that is not connected
  // but had a session since the start is dialled at once, whichever side dials. `asleep_for`,
  // when the computer slept, is how long: past the idle time-out no peer kept our sessions, and
  // every one ends.
  void came_back(const std::vector<std::string>& paired, std::optional<clock::Duration> asleep_for = std::nullopt);
  // This computer is going to sleep: notes when, on the clock that counts the sleep, and which
  // sessions began before it. Those are the ones a long sleep ends at the wake; one a peer makes
  // after the wake, before the wake is handled, is kept.
  void going_to_sleep();
  // This computer woke: came_back, with how long it slept when going_to_sleep noted it.
  void woke(const std::vector<std::string>& paired);

  // ---- What networking leaves running beside the runtime's loop ----

  // Local discovery and the route watch run on threads of their own until this stops.
  std::stop_token threads_stop() const { return threads_stop_.get_token(); }
  // Runs `hand` unless those threads were stopped: what they hand to tasks on the runtime's loop
  // goes through here, so that nothing reaches the loop once stop_threads() has returned.
  template <class F>
  bool hand_over(F&& hand) {
    std::lock_guard lock(hand_over_);
    if (threads_stop_.stop_requested()) return false;
    std::forward<F>(hand)();
    return true;
  }
  // Stops the threads, waiting out a hand-over under way.
  void stop_threads() {
    std::lock_guard lock(hand_over_);
    threads_stop_.request_stop();
  }
  // The endpoint in use, so that it can be closed before the runtime's loop goes.
  void set_endpoint(std::weak_ptr<marrowvane_transport::Endpoint> endpoint) { *endpoint_.lock() = std::move(endpoint); }
  std::shared_ptr<marrowvane_transport::Endpoint> endpoint() const { return endpoint_.lock()->lock(); }

 private:
  Net(std::string id, std::optional<std::string> legacy_id, async::Sender<NetEvent> events)
      : id_(std::move(id)), legacy_id_(std::move(legacy_id)), events_(std::move(events)) {}

  const std::string id_;
  const std::optional<std::string> legacy_id_;
  const async::Sender<NetEvent> events_;
  PeerTable peers_{*this};
  TrustBook trust_{*this};
  DialBook dials_{*this};
  mutable Locked<std::optional<std::string>> relay_;
  mutable Locked<std::map<std::string, uint64_t>> tunnels_;
  mutable Locked<std::map<uint16_t, std::map<std::string, uint64_t>>> visits_;
  async::Watch<bool> slow_announcements_{false};
  const std::shared_ptr<std::atomic<uint64_t>> network_changes_ = std::make_shared<std::atomic<uint64_t>>(0);
  // What going_to_sleep noted, until the wake takes it.
  struct Asleep {
    clock::Duration since_boot{};
    uint64_t first_new_session = 0;
  };
  Locked<std::optional<Asleep>> asleep_;
  // came_back, ending after a long sleep only the sessions numbered below `first_new_session`.
  void came_back_with(const std::vector<std::string>& paired, std::optional<clock::Duration> asleep_for,
                      uint64_t first_new_session);
  std::mutex hand_over_;
  std::stop_source threads_stop_;
  mutable Locked<std::weak_ptr<marrowvane_transport::Endpoint>> endpoint_;
};

// ---- Free functions ----

// How a connection is reached now: direct or relayed, a public relay, a cable, its round trip.
// A path over the extra transport is the cable, unless its address is a relay's URL.
Link link_of(const Connection& connection);
Ground ground_of(const Connection& connection);
history::Route route_of(const Connection& connection);
// The IP address of an endpoint's socket address.
IpAddr ip_of(const marrowvane_transport::SocketAddr& a);
// Whether a relay URL belongs to the public relay service (the build's public relay domain).
bool is_public_relay(std::string_view url);

}  // namespace marrowvane_net
