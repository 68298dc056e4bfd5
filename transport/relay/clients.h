// Every relay connection of one endpoint: the home relay, and the other relays a dial had to
// open because a peer keeps its home there. Packets for a (relay, key) path go out through the
// connection to that relay; arrivals from all of them reach one callback.
//
// A relay opened for a dial is closed once no packet went through it for the options'
// `idle_close`; the next packet for it opens it again.
//
// Threads: `send` comes from the endpoint's thread and never waits (a relay not yet connected
// keeps the packet a few seconds for its connection); the callbacks come on each client's own
// thread.
// `stop` ends every connection without waiting; their threads are joined in the background. A
// thread of this object closes idle relays; the destructor joins it (it never waits long).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "transport/relay/home.h"

namespace marrowvane_transport::relay {

class RelayClients {
 public:
  // Packets read together from the relay at `url`; the callee may move them out.
  using Arrival = std::function<void(const std::string& url, std::vector<RecvPacketFrame>& packets)>;
  // The relay at `url` said `key` is not connected there.
  using Gone = std::function<void(const std::string& url, const Key& key)>;
  using CandidatesArrival =
      std::function<void(const std::string& url, const Key& from, const std::vector<Candidate>& candidates)>;

  // `home` names the home relays (none: only relays that dials open). The options also serve
  // every other relay this endpoint opens.
  RelayClients(HomeOptions home, Arrival arrival, Gone gone = nullptr);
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
  // `segment` splits `packets` as HomeRelayClient::send does.
  bool send(const std::string& url, const Key& to, std::span<const uint8_t> packets, size_t segment = 0);
  // The home relay connects again at once (the network changed); its record is published again
  // when the outside addresses changed. Nothing when no home relay runs.
  void reconnect();
  void republish();
  // Throttle notices from every relay since the start; only grows.
  uint64_t throttle_notices() const;
  void stop();

 private:
  HomeCallbacks callbacks() const;
  void close_idle();
  // Ends clients' threads without making the caller wait for them.
  static void join_in_background(std::vector<std::shared_ptr<HomeRelayClient>> ending);

  // The one text of each relay named as a home, by the text it was named with.
  std::map<std::string, std::string> home_texts_;
  HomeOptions options_;
  Arrival arrival_;
  CandidatesArrival candidates_;
  Gone gone_;
  // Guards the clients and the notices of those that ended.
  mutable std::mutex mutex_;
  // Wakes the idle closer when stopping.
  std::condition_variable wake_;
  std::thread idle_closer_;
  bool stopped_ = false;
  std::shared_ptr<HomeRelayClient> home_;
  std::map<std::string, std::shared_ptr<HomeRelayClient>> others_;
  uint64_t ended_notices_ = 0;
};

}  // namespace marrowvane_transport::relay
