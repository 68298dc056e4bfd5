// Shared pieces of the network object's tests: channel ends that record what they are sent,
// a manual clock, fresh peer ids and connections over the in-memory transport.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "core/log.h"
#include "net/net.h"
#include "transport/helpers.h"

namespace marrowvane_core::net::testing {

using namespace std::chrono_literals;

// A bounded channel end that keeps what it is sent.
template <class T>
class QueueOutlet : public Outlet<T> {
 public:
  explicit QueueOutlet(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  TrySend try_send(T& value) override {
    if (closed) return TrySend::Closed;
    if (items.size() >= capacity_) return TrySend::Full;
    items.push_back(std::move(value));
    return TrySend::Sent;
  }
  std::deque<T> items;
  bool closed = false;

 private:
  size_t capacity_;
};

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
    events = std::make_shared<QueueOutlet<NetEvent>>();
    net = Net::new_(config.secret_key.public_key(), std::nullopt, events);
  }
  ~NetTest() override { clock::set_current(nullptr); }

  // The events sent so far of one kind, taken out of the queue with all others.
  template <class E>
  std::vector<E> take() {
    std::vector<E> out;
    for (auto& e : events->items)
      if (auto p = e.template get_if<E>()) out.push_back(*p);
    events->items.clear();
    return out;
  }
  void pair(const std::string& id, config::Paired p = {}) {
    if (p.name.empty()) p.name = "peer " + std::string(identity::short_(id));
    (*config.paired->write())[id] = p;
  }
  bool paired(const std::string& id) { return config.paired->read()->contains(id); }

  clock::ManualClock clock;
  NetConfig config;
  std::shared_ptr<QueueOutlet<NetEvent>> events;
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
  std::shared_ptr<QueueOutlet<protocol::Message>> messages =
      std::make_shared<QueueOutlet<protocol::Message>>(Net::kMessagesQueued);
  std::shared_ptr<QueueOutlet<Blob>> bulk = std::make_shared<QueueOutlet<Blob>>(Net::kBlobsQueued);
  std::shared_ptr<QueueOutlet<VideoFrame>> video = std::make_shared<QueueOutlet<VideoFrame>>(Net::kFramesQueued);
  std::shared_ptr<bool> stopped = std::make_shared<bool>(false);

  Net::Registered register_with(Net& net, const std::string& id, std::shared_ptr<marrowvane_transport::Connection> c,
                                bool dialled, bool direct_redial = false) {
    Link link = c ? link_of(*c) : Link{};
    auto flag = stopped;
    return net.register_(id, messages, bulk, video, std::move(c), [flag] { *flag = true; }, dialled, link,
                         direct_redial);
  }
};

}  // namespace marrowvane_core::net::testing
