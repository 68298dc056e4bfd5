// The endpoint's home relay client against a real relay on loopback: it reports its state,
// carries packets both ways, counts throttle notices, and comes back after the relay does. A
// relay opened only to reach a peer closes once idle.
#include <gtest/gtest.h>

#include <thread>

#include "relay/server.h"
#include "support/test_ca.h"
#include "transport/relay/clients.h"
#include "transport/relay/home.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::relay;
using marrowvane_relay::RelayServer;
using marrowvane_relay::ServerOptions;

// Derives the public key for a secret of 32 bytes of b, which matches options(b, ...), so
// peer_key(2) addresses the client built with seed 2.
Key peer_key(uint8_t b) { return prove(std::vector<uint8_t>(32, b), Challenge{}, {}).value().key; }

// Polls every 20 ms for about ten seconds, then makes a final check.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Gathers packets from the client's callback thread; the mutex guards both the packet list and
// url, which holds the relay of the latest packet.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<Key, std::vector<uint8_t>>> packets;
  std::string url;
  HomeCallbacks callbacks() {
    HomeCallbacks c;
    c.packet = [this](const std::string& from_url, const Key& from, std::span<const uint8_t> p) {
      std::lock_guard g(mutex);
      url = from_url;
      packets.emplace_back(from, std::vector<uint8_t>(p.begin(), p.end()));
    };
    return c;
  }
  size_t count() {
    std::lock_guard g(mutex);
    return packets.size();
  }
};

class HomeRelayTest : public ::testing::Test {
 protected:
  // A fixed port lets a restarted server come back at the same url; port 0 takes a free one.
  std::unique_ptr<RelayServer> start_server(uint16_t port = 0, uint64_t rate = 8 << 20) {
    ServerOptions o;
    o.listen = fmt::format("127.0.0.1:{}", port);
    o.stun_port.reset();
    o.cert = ca_.cert_file();
    o.key = ca_.key_file();
    o.rate = rate;
    return RelayServer::start(o).value();
  }
  HomeOptions options(uint8_t seed, std::vector<std::string> relays) {
    HomeOptions o;
    o.relays = std::move(relays);
    o.secret_key.assign(32, seed);
    o.link.extra_ca_files = {ca_.ca_file()};
    o.link.timeout = std::chrono::seconds(5);
    // Short retry delays make reconnects happen within the polling window.
    o.first_retry = std::chrono::milliseconds(50);
    o.last_retry = std::chrono::milliseconds(200);
    return o;
  }
  // True once the list has an entry at index and that entry is in the given state.
  static bool is(const marrowvane_core::async::Watch<HomeRelays>& w, size_t index, HomeRelay::State state) {
    auto now = w.get();
    return now.list.size() > index && now.list[index].state == state;
  }
  marrowvane_test::TestCa ca_;
};

TEST_F(HomeRelayTest, ConnectsCarriesPacketsAndCountsThrottling) {
  // A low rate is chosen so that 100 sends of 1 KiB from a exceed it and draw throttle notices.
  auto server = start_server(0, 16 * 1024);
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  marrowvane_core::async::Watch<HomeRelays> state_a, state_b;
  Arrivals at_a, at_b;
  HomeRelayClient a(options(1, {url}), state_a, at_a.callbacks());
  HomeRelayClient b(options(2, {url}), state_b, at_b.callbacks());
  ASSERT_TRUE(eventually([&] { return is(state_a, 0, HomeRelay::State::Connected); }));
  ASSERT_TRUE(eventually([&] { return is(state_b, 0, HomeRelay::State::Connected); }));
  EXPECT_EQ(a.home(), url);
  std::vector<uint8_t> packet{9, 8, 7};
  // Sends to b's key; b receives it marked as coming from a's key.
  ASSERT_TRUE(a.send(peer_key(2), packet));
  ASSERT_TRUE(eventually([&] { return at_b.count() == 1; }));
  EXPECT_EQ(at_b.packets[0].first, peer_key(1));
  EXPECT_EQ(at_b.packets[0].second, packet);
  EXPECT_EQ(at_b.url, url);

  std::vector<uint8_t> big(1024, 1);
  for (int i = 0; i < 100; ++i) (void)a.send(peer_key(2), big);
  EXPECT_TRUE(eventually([&] { return a.throttle_notices() >= 1; }));
  // Only the sender a is throttled; b, which only receives, gets no notices.
  EXPECT_EQ(b.throttle_notices(), 0u);
}

TEST_F(HomeRelayTest, ComesBackAfterTheRelayDoes) {
  auto server = start_server();
  uint16_t port = server->port();
  auto url = fmt::format("https://127.0.0.1:{}", port);
  marrowvane_core::async::Watch<HomeRelays> state;
  Arrivals arrivals;
  HomeRelayClient client(options(1, {url}), state, arrivals.callbacks());
  ASSERT_TRUE(eventually([&] { return is(state, 0, HomeRelay::State::Connected); }));
  server.reset();
  ASSERT_TRUE(eventually([&] { return is(state, 0, HomeRelay::State::Disconnected); }));
  EXPECT_TRUE(state.get().list[0].last_failure.has_value());
  // A send while disconnected still succeeds, because the packet waits for the relay to come back.
  EXPECT_TRUE(client.send(peer_key(2), std::vector<uint8_t>{1})) << "kept for the relay's return";
  // The server restarts on the same port, so the client's url reaches it again.
  server = start_server(port);
  ASSERT_TRUE(eventually([&] { return is(state, 0, HomeRelay::State::Connected); }));
  // A successful reconnect clears the recorded failure.
  EXPECT_FALSE(state.get().list[0].last_failure.has_value());
}

// A dial's first packets, sent while the relay is still being connected, go out as it connects
// instead of being lost; what waits is bounded.
TEST_F(HomeRelayTest, PacketsSentBeforeTheRelayConnectsGoOutWhenItDoes) {
  auto server = start_server();
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  marrowvane_core::async::Watch<HomeRelays> state_a, state_b;
  Arrivals at_a, at_b;
  // b connects first, so a's first send happens while a is still connecting.
  HomeRelayClient b(options(2, {url}), state_b, at_b.callbacks());
  ASSERT_TRUE(eventually([&] { return is(state_b, 0, HomeRelay::State::Connected); }));
  HomeRelayClient a(options(1, {url}), state_a, at_a.callbacks());
  std::vector<uint8_t> packet{9, 8, 7};
  ASSERT_TRUE(a.send(peer_key(2), packet));
  ASSERT_TRUE(eventually([&] { return at_b.count() == 1; }));
  EXPECT_EQ(at_b.packets[0].second, packet);

  // Nobody answers at this relay: about 64 KiB wait, then packets are dropped.
  marrowvane_core::async::Watch<HomeRelays> state_c;
  Arrivals at_c;
  // Port 1 on loopback is used so that c never connects and every packet it sends has to wait.
  HomeRelayClient c(options(3, {"https://127.0.0.1:1"}), state_c, at_c.callbacks());
  std::vector<uint8_t> kilobyte(1024, 1);
  size_t kept = 0;
  while (kept < 1000 && c.send(peer_key(2), kilobyte)) ++kept;
  EXPECT_GE(kept, 50u);
  // The range allows for the bound being about 64 KiB of waiting data rather than exactly 64
  // packets.
  EXPECT_LT(kept, 64u);
}

TEST_F(HomeRelayTest, OfSeveralRelaysTheOneThatAnswersIsHome) {
  auto server = start_server();
  auto good = fmt::format("https://127.0.0.1:{}", server->port());
  // A port nothing listens on: taken from a server that is gone.
  auto gone_port = start_server()->port();
  auto bad = fmt::format("https://127.0.0.1:{}", gone_port);
  marrowvane_core::async::Watch<HomeRelays> state;
  Arrivals arrivals;
  // The dead relay comes first, so the client must move past a failed entry to find its home.
  HomeRelayClient client(options(1, {bad, good}), state, arrivals.callbacks());
  ASSERT_TRUE(eventually([&] { return is(state, 1, HomeRelay::State::Connected); }));
  EXPECT_EQ(state.get().list[0].state, HomeRelay::State::Disconnected);
  EXPECT_TRUE(state.get().list[0].last_failure.has_value());
  EXPECT_EQ(client.home(), good);
}

TEST_F(HomeRelayTest, ARelayOpenedForAPeerClosesOnceNoPacketPassesEitherWay) {
  auto server = start_server();
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  marrowvane_core::async::Watch<HomeRelays> state_b;
  Arrivals at_a, at_b;
  HomeRelayClient b(options(2, {url}), state_b, at_b.callbacks());
  ASSERT_TRUE(eventually([&] { return is(state_b, 0, HomeRelay::State::Connected); }));

  // No home of its own: the relay is opened by the first packet for it.
  auto o = options(1, {});
  // A short idle time lets the closing be seen within the polling window.
  o.idle_close = std::chrono::milliseconds(300);
  // The callback receives batches of frames from one relay and forwards each frame to Arrivals, so
  // a's arrivals are counted.
  RelayClients a(o, [&, arrive = at_a.callbacks().packet](const std::string& from_url, std::vector<RecvPacketFrame>& got) {
    for (auto& p : got) arrive(from_url, p.from, p.packet);
  });
  std::vector<uint8_t> packet{1, 2, 3};
  // The send is repeated on each poll until one packet reaches b, since the first sends open the
  // relay connection.
  ASSERT_TRUE(eventually([&] {
    (void)a.send(url, peer_key(2), packet);
    return at_b.count() > 0;
  }));
  // The server's client count: 2 while a's connection is open, 1 once only b remains.
  auto clients = [&] { return server->metrics().clients; };
  // Packets out, then packets in alone, each for twice the idle time, keep it open.
  auto keep_busy = [&](const std::function<void()>& send) {
    // Twelve steps of 50 ms last 600 ms, twice the 300 ms idle time.
    for (int i = 0; i < 12; ++i) {
      send();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_EQ(clients(), 2u) << "closed while in use, at step " << i;
    }
  };
  keep_busy([&] { (void)a.send(url, peer_key(2), packet); });
  // Here only b sends, so a sees incoming traffic alone, which must also keep the relay open.
  keep_busy([&] { (void)b.send(peer_key(1), packet); });
  EXPECT_GT(at_a.count(), 0u);
  EXPECT_EQ(at_a.url, url);

  // After both sides stop sending, a's connection closes and only b stays connected.
  ASSERT_TRUE(eventually([&] { return clients() == 1; })) << "the idle relay stayed open";
  // The next packet opens it again.
  size_t before = at_b.count();
  EXPECT_TRUE(eventually([&] {
    (void)a.send(url, peer_key(2), packet);
    return at_b.count() > before;
  }));
}

}  // namespace
