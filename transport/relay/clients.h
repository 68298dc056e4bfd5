// Every relay connection of one endpoint: the home relay, and the other relays a dial had to
// open because a peer keeps its home there. Packets for a (relay, key) path go out through the
// connection to that relay; arrivals from all of them reach one callback.
//
// Threads: `send` comes from the endpoint's thread and never waits (a relay not yet connected
// drops the packet, and QUIC sends it again); the callbacks come on each client's own thread.
// `stop` ends every connection without waiting; their threads are joined in the background.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "transport/relay/home.h"

namespace marrowvane_transport::relay {

class RelayClients {
 public:
  using Arrival = std::function<void(const std::string& url, const Key& from, std::span<const uint8_t> packet)>;
  using CandidatesArrival =
      std::function<void(const std::string& url, const Key& from, const std::vector<Candidate>& candidates)>;

  // `home` names the home relays (none: only relays that dials open). The options also serve
  // every other relay this endpoint opens.
  RelayClients(HomeOptions home, Arrival arrival);
  // The home relay's news of this computer's outside addresses (asked at each publish, and told
  // when a home relay connects); set before `start`.
  void learn_outside(std::function<std::vector<SocketAddr>()> addresses,
                     std::function<void(const std::string& url)> connected);
  // Where candidate lists from peers go, with their relay named like arrivals; set before `start`.
  void on_candidates(CandidatesArrival arrival);
  // Sends this computer's candidates to `to` through the relay at `url`, when a connection to it
  // is open (a peer's connection came through it). False when dropped.
  bool send_candidates(const std::string& url, const Key& to, const std::vector<Candidate>& candidates);
  // Starts connecting the home relay, its state going to `state`.
  void start(marrowvane_core::async::Watch<HomeRelays> state);
  ~RelayClients();
  RelayClients(const RelayClients&) = delete;
  RelayClients& operator=(const RelayClients&) = delete;

  // Sends a packet to `to` through the relay at `url` (in its one text, RelayUrl::text), opening
  // a connection there when it is none of the home relays. False when it was dropped. Arrivals
  // name their relay in the same text.
  bool send(const std::string& url, const Key& to, std::span<const uint8_t> packet);
  // The home relay connects again at once (the network changed); its record is published again
  // when the outside addresses changed. Nothing when no home relay runs.
  void reconnect();
  void republish();
  // Throttle notices from every relay since the start; only grows.
  uint64_t throttle_notices() const;
  void stop();

 private:
  HomeCallbacks callbacks() const;

  // The one text of each relay named as a home, by the text it was named with.
  std::map<std::string, std::string> home_texts_;
  HomeOptions options_;
  Arrival arrival_;
  CandidatesArrival candidates_;
  // Guards the clients and the notices of those that ended.
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<HomeRelayClient> home_;
  std::map<std::string, std::shared_ptr<HomeRelayClient>> others_;
  uint64_t ended_notices_ = 0;
};

}  // namespace marrowvane_transport::relay
