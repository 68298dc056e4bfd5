// Shared pieces of the network object's tests: channel ends that record what they are sent,
// a manual clock, fresh peer ids and connections over the in-memory transport.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"
#include "transport/helpers.h"

namespace marrowvane_net::testing {

using namespace std::chrono_literals;

// Everything queued on a channel now.
template <class T>
std::vector<T> drain(const async::Receiver<T>& r) {
  std::vector<T> out;
  while (auto v = r.try_recv()) out.push_back(std::move(*v));
  return out;
}

inline std::string fresh_id() { return identity::Identity::generate().id(); }

// n fresh ids in ascending order.
inline std::vector<std::string> sorted_ids(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(fresh_id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

class NetTest : public ::testing::Test {
 protected:
  NetTest() : config{identity::Identity::generate()} {
    clock::set_current(&clock);
    auto [s, r] = async::channel<NetEvent>(SIZE_MAX);
    events_in = std::move(r);
    net = Net::new_(config.secret_key.public_key(), std::nullopt, s);
    events_out = std::move(s);
  }
  ~NetTest() override { clock::set_current(nullptr); }

  // The events sent so far of one kind, taken out of the queue with all others.
  template <class E>
  std::vector<E> take() {
    std::vector<E> out;
    for (auto& e : drain(events_in))
      if (auto p = e.template get_if<E>()) out.push_back(*p);
    return out;
  }
  void pair(const std::string& id, config::Paired p = {}) {
    if (p.name.empty()) p.name = "peer " + std::string(identity::short_(id));
    (*config.paired->write())[id] = p;
  }
  bool paired(const std::string& id) { return config.paired->read()->contains(id); }
  // A fresh peer id sorting above this computer's, and one below.
  std::string above() {
    for (;;)
      if (auto id = fresh_id(); id > net->id()) return id;
  }
  std::string below() {
    for (;;)
      if (auto id = fresh_id(); id < net->id()) return id;
  }

  clock::ManualClock clock;
  NetConfig config;
  async::Sender<NetEvent> events_out;
  async::Receiver<NetEvent> events_in;
  void clear_events() { drain(events_in); }
  bool no_events() { return drain(events_in).empty(); }
  std::shared_ptr<Net> net;
};

// A connection over the in-memory transport, whose paths the test sets.
struct MemoryLink {
  marrowvane_transport::testing::Pair pair;
  std::shared_ptr<marrowvane_transport::Connection> connection;
  // The far side, kept so that the connection stays open.
  std::shared_ptr<marrowvane_transport::Connection> far;

  static MemoryLink make() {
    MemoryLink l{marrowvane_transport::testing::Pair::make(marrowvane_transport::testing::Kind::Memory), nullptr,
                 nullptr};
    marrowvane_transport::testing::run([&]() -> asio::awaitable<void> {
      auto c = co_await marrowvane_transport::testing::connect_pair(l.pair);
      if (c) {
        l.connection = c->a;
        l.far = c->b;
      }
    }());
    return l;
  }
  void set_path(marrowvane_transport::RemoteAddr remote, std::chrono::microseconds rtt = 20ms) {
    pair.net->set_paths(*connection, {marrowvane_transport::PathInfo{std::move(remote), true, rtt}});
  }
  void set_direct(std::string_view addr, std::chrono::microseconds rtt = 20ms) {
    set_path({marrowvane_transport::RemoteAddr::Kind::Direct, marrowvane_transport::SocketAddr::parse(addr).value(), ""},
             rtt);
  }
  void set_extra(std::string text, std::chrono::microseconds rtt = 20ms) {
    set_path({marrowvane_transport::RemoteAddr::Kind::Extra, {}, std::move(text)}, rtt);
  }
  void clear_paths() { pair.net->set_paths(*connection, {}); }
};

// What one registered session looks like from the outside.
struct FakeSession {
  FakeSession() {
    std::tie(messages, messages_in) = async::channel<Outgoing>(PeerTable::kMessagesQueued);
    std::tie(bulk, bulk_in) = async::channel<Blob>(PeerTable::kBlobsQueued);
    std::tie(video, video_in) = async::channel<VideoFrame>(PeerTable::kFramesQueued);
  }
  async::Sender<Outgoing> messages;
  async::Receiver<Outgoing> messages_in;
  async::Sender<Blob> bulk;
  async::Receiver<Blob> bulk_in;
  async::Sender<VideoFrame> video;
  async::Receiver<VideoFrame> video_in;
  async::Watch<bool> stop{false};
  async::Watch<uint64_t> probe{0};

  bool stopped() const { return stop.get(); }
  // How often the session was asked to prove its link.
  uint64_t probes() const { return probe.get(); }
  void reset_stop() { stop.set(false); }
  std::vector<protocol::Message> sent() {
    std::vector<protocol::Message> out;
    for (auto& queued : drain(messages_in)) out.push_back(std::move(queued.message));
    return out;
  }

  PeerTable::Registered register_with(Net& net, const std::string& id, std::shared_ptr<marrowvane_transport::Connection> c,
                                bool dialled, bool direct_redial = false) {
    Link link = c ? link_of(*c) : Link{};
    return net.peers().register_(id, messages, bulk, video, std::move(c), stop, dialled, link, direct_redial, nullptr,
                                 probe);
  }
};

}  // namespace marrowvane_net::testing
