// The endpoint's home relay: one relay connection kept open, reconnected with back-off, whose
// state is reported as the endpoint's home relay list.
//
// Given one relay (the user's own), it is the home; given several (the standard ones), each
// attempt opens them all and keeps the one that welcomed first, the fastest. Packets for keys
// go out through an outbox that drops when full, so `send` never waits; arrivals and the
// relay's notices come to the callbacks on the client's own thread. Dropping the client closes
// the connection and waits for its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/async/sync.h"
#include "transport/relay/frames.h"
#include "transport/relay/link.h"
#include "transport/transport.h"

namespace marrowvane_transport::relay {

struct HomeOptions {
  // The relays to choose from, in order; the user's own alone when one is set.
  std::vector<std::string> relays;
  // The endpoint's Ed25519 secret key (32-byte seed or 64-byte secret key).
  std::vector<uint8_t> secret_key;
  LinkOptions link;
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{60'000};
  // How often an idle connection is pinged; two periods without a word from the relay end it.
  std::chrono::milliseconds ping_every{15'000};
  // Frames waiting to go to the relay, and their bytes (those being written among them): a relay
  // that stops reading holds at most this much here.
  size_t queue = 1024;
  size_t queue_bytes = 4 << 20;
  // How often the address record is published again while connected (and at once on connect).
  std::chrono::milliseconds publish_every{5 * 60'000};
  // Whether this relay is a home that publishes the address record; off for a relay opened
  // only to reach a peer who lives there.
  bool publishes = true;
  // A relay opened only to reach a peer is closed after this long without a packet either way
  // (a live QUIC connection through it sends every few seconds).
  std::chrono::milliseconds idle_close{60'000};
  // This computer's outside addresses for its record, asked at each publish; none gives a record
  // with the home relay alone.
  std::function<std::vector<SocketAddr>()> addresses;
  // Called on the client's thread each time a relay became the home, with its URL.
  std::function<void(const std::string& url)> connected;
};

struct HomeCallbacks {
  // A packet from `from`, stamped by the relay at `url`.
  std::function<void(const std::string& url, const Key& from, std::span<const uint8_t> packet)> packet;
  // When set, takes the place of `packet`: the packets read together from the relay at `url`,
  // handed on before the next read may wait. The callee may move them out.
  std::function<void(const std::string& url, std::vector<RecvPacketFrame>& packets)> packets;
  // The relay at `url` says `key` is not connected there.
  std::function<void(const std::string& url, const Key& key)> peer_gone;
  // Candidates from `from`, through the relay at `url`.
  std::function<void(const std::string& url, const Key& from, const std::vector<Candidate>& candidates)> candidates;
};

class HomeRelayClient {
 public:
  // Starts at once; `state` is the endpoint's home relay list, set from here on.
  HomeRelayClient(HomeOptions options, marrowvane_core::async::Watch<HomeRelays> state, HomeCallbacks callbacks);
  ~HomeRelayClient();
  HomeRelayClient(const HomeRelayClient&) = delete;
  HomeRelayClient& operator=(const HomeRelayClient&) = delete;

  // Ends the connection and any further report, without waiting; the destructor then waits for
  // the thread (at most the connect time-out of an attempt in progress).
  void stop();

  // Sends a packet for `to` through the home relay, or several back to back, each `segment`
  // bytes but the last (0: one packet); false (dropped) when its outbox is full. Written at once
  // when the connection is idle, else queued for its writer; while none is connected, kept a
  // few seconds for the next connection (false when too much waits already).
  bool send(const Key& to, std::span<const uint8_t> packets, size_t segment = 0);
  [[nodiscard]] bool send_frame(const Frame& frame);
  // Publishes the address record again now (the outside addresses changed); nothing when no
  // relay is connected, as each connection publishes first.
  void republish();
  // Drops the connection and connects again at once, without back-off: the network changed.
  void reconnect();
  // The URL of the connected home relay.
  std::optional<std::string> home() const;
  // Throttle notices from the relays since the start; only grows.
  uint64_t throttle_notices() const { return throttle_notices_; }
  // Whether the caller is this client's own thread (in one of its callbacks).
  // Asked only once the client is shared, long after the constructor set thread_.
  bool on_own_thread() const { return thread_.get_id() == std::this_thread::get_id(); }
  // When a packet last went out or came in through this client (or it started).
  std::chrono::steady_clock::time_point last_used() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(used_.load()));
  }

 private:
  struct Connected;
  void run();
  std::unique_ptr<RelayLink> choose(std::string& url, std::string& failure);
  void report(const std::string& url, HomeRelay::State state, std::optional<std::string> failure);
  void serve(std::shared_ptr<Connected> connected);
  void publish(Connected& connected);

  HomeOptions options_;
  marrowvane_core::async::Watch<HomeRelays> state_;
  HomeCallbacks callbacks_;
  std::atomic<uint64_t> throttle_notices_{0};
  std::atomic<std::chrono::steady_clock::rep> used_{std::chrono::steady_clock::now().time_since_epoch().count()};
  void touch() { used_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // Guards current_, waiting_, stopping_ and reconnect_now_, and is held while the state is reported, so nothing is
  // reported once stop() returned.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Connected> current_;
  // Packets sent while no connection was up, in the order sent, for the next one.
  struct Waiting {
    std::chrono::steady_clock::time_point since;
    size_t count = 0;
    std::vector<uint8_t> frames;
  };
  std::deque<Waiting> waiting_;
  size_t waiting_bytes_ = 0;
  bool stopping_ = false;
  bool reconnect_now_ = false;
  // Held from reading the addresses to queueing the record, so the record queued last is the
  // newest even when two threads publish at once.
  std::mutex publish_mutex_;
  std::thread thread_;
};

}  // namespace marrowvane_transport::relay
