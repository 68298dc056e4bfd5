// Two QUIC endpoints without UDP reach each other only through a relay: a dial by key alone
// (the peer's relay URL) connects, and an arrival whose handshake proves another key than the
// one the relay stamped is refused.
#include <gtest/gtest.h>

#include <thread>

#include "relay/server.h"
#include "support/test_ca.h"
#include "transport/helpers.h"
#include "transport/relay/link.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::testing;

bool comes_true(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

struct Relay {
  marrowvane_test::TestCa ca;
  std::unique_ptr<marrowvane_relay::RelayServer> server;
  std::string url;
  explicit Relay(bool tls) {
    marrowvane_relay::ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.stun_port.reset();
    if (tls) {
      o.cert = ca.cert_file();
      o.key = ca.key_file();
    }
    server = marrowvane_relay::RelayServer::start(o).value();
    url = fmt::format("{}://127.0.0.1:{}/", tls ? "https" : "http", server->port());
  }
};

// An endpoint with no UDP at all, whose home is the given relay (none: no home).
std::shared_ptr<Endpoint> relay_only_endpoint(const Relay& relay, std::vector<uint8_t> seed, bool home) {
  QuicConfig config;
  config.secret_key = std::move(seed);
  config.alpns = {"marrowvane/4"};
  config.bind.reset();
  if (home) config.relays = {relay.url};
  config.relay_ca_files = {relay.ca.ca_file()};
  return bind_quic(std::move(config)).value();
}

bool home_connected(Endpoint& endpoint) {
  auto now = endpoint.home_relays().get();
  return !now.list.empty() && now.list[0].state == HomeRelay::State::Connected;
}

TEST(RelayedConnect, DialByKeyReachesThePeerAtItsRelay) {
  // The dialler has the relay as its home too, or opens it just for this dial.
  for (bool tls : {false, true}) {
    for (bool dialler_home : {true, false}) {
      SCOPED_TRACE(fmt::format("tls {}, dialler's home {}", tls, dialler_home));
      Relay relay(tls);
      auto seed_a = new_seed(), seed_b = new_seed();
      auto a = relay_only_endpoint(relay, seed_a, dialler_home);
      auto b = relay_only_endpoint(relay, seed_b, true);
      ASSERT_TRUE(comes_true([&] { return home_connected(*b); }));
      run([&]() -> asio::awaitable<void> {
        PeerAddr target;
        target.key = b->own_key();
        target.relay = relay.url;
        auto dialled = a->connect(target, "marrowvane/4");
        auto conn = co_await std::move(dialled);
        CO_ASSERT_OK(conn);
        auto path = (*conn)->selected_path();
        CO_ASSERT(path && path->remote.kind == RemoteAddr::Kind::Extra && path->remote.extra == relay.url);

        auto next = b->accept();
        auto arrival = co_await std::move(next);
        CO_ASSERT(arrival && *arrival);
        EXPECT_EQ((*arrival)->relayed_key(), a->own_key());
        EXPECT_EQ((*arrival)->remote_address().extra, relay.url);
        auto completed = (*arrival)->complete();
        auto accepted = co_await std::move(completed);
        CO_ASSERT_OK(accepted);
        EXPECT_EQ((*accepted)->remote_key(), a->own_key());

        auto opened = (*conn)->open_bi();
        auto stream = co_await std::move(opened);
        CO_ASSERT_OK(stream);
        auto payload = pattern(200'000, 7);
        auto written = stream->send->write_all(payload);
        CO_ASSERT_OK(co_await std::move(written));
        (void)stream->send->finish();
        auto taken = (*accepted)->accept_bi();
        auto there = co_await std::move(taken);
        CO_ASSERT_OK(there);
        auto read = there->recv->read_exact(payload.size());
        auto got = co_await std::move(read);
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, payload);
      }());
      auto m = relay.server->metrics();
      ASSERT_GT(m.packets_forwarded, 0u);
      // Never leaving the relay, the connection sends packets larger than an internet path
      // takes: the stream's bulk outweighs the small handshake and acknowledgement packets.
      EXPECT_GT(m.bytes_forwarded / m.packets_forwarded, 1452u);
    }
  }
}

TEST(RelayedConnect, DialToAKeyNobodyHoldsAtTheRelayFailsWithoutWaitingOut) {
  // Whether the relay is the dialler's home or opened for this dial, its word ends the dial.
  for (bool dialler_home : {true, false}) {
    SCOPED_TRACE(fmt::format("dialler's home {}", dialler_home));
    Relay relay(false);
    auto a = relay_only_endpoint(relay, new_seed(), dialler_home);
    run([&]() -> asio::awaitable<void> {
      PeerAddr target;
      target.key = public_key_of(new_seed()).value();
      target.relay = relay.url;
      auto dialled = a->connect(target, "marrowvane/4");
      auto conn = co_await std::move(dialled);
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().kind(), marrowvane_core::ErrorKind::NotConnected) << conn.error().chain();
      EXPECT_NE(conn.error().chain().find("the peer is not connected to the relay " + relay.url), std::string::npos)
          << conn.error().chain();
    }());
    EXPECT_GT(relay.server->metrics().peer_gone, 0u);
  }
}

// Sends an endpoint's packets through a relay connection proven with another key than the
// endpoint's own, as a relay client lying about who it is would.
class ThroughRelayAs final : public ExtraTransport {
 public:
  ThroughRelayAs(std::unique_ptr<relay::RelayLink> link, PublicKey to) : link_(std::move(link)), to_(to) {}
  Status start(Deliver deliver) override {
    reader_ = std::thread([this, deliver = std::move(deliver)] {
      for (;;) {
        auto frame = link_->read();
        if (!frame || !*frame) return;
        if (auto* p = std::get_if<relay::RecvPacketFrame>(&**frame)) deliver("relay", p->packet);
      }
    });
    return {};
  }
  void send(std::string_view, std::span<const uint8_t> packets, std::optional<size_t> segment) override {
    size_t seg = segment.value_or(packets.size());
    for (size_t off = 0; off < packets.size(); off += seg)
      (void)link_->send_packet(to_, packets.subspan(off, std::min(seg, packets.size() - off)));
  }
  void stop() override {
    link_->shut();
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::unique_ptr<relay::RelayLink> link_;
  PublicKey to_;
  std::thread reader_;
};

TEST(RelayedConnect, RefusesAnArrivalProvingAnotherKeyThanTheRelayStamped) {
  Relay relay(false);
  auto b = relay_only_endpoint(relay, new_seed(), true);
  ASSERT_TRUE(comes_true([&] { return home_connected(*b); }));
  auto stamped_seed = new_seed();
  auto stamped = public_key_of(stamped_seed).value();
  auto link = relay::RelayLink::open(relay.url, stamped_seed).value();

  QuicConfig config;
  config.secret_key = new_seed();
  config.alpns = {"marrowvane/4"};
  config.bind.reset();
  config.extra = std::make_shared<ThroughRelayAs>(std::move(link), b->own_key());
  auto liar = bind_quic(std::move(config)).value();
  ASSERT_NE(liar->own_key(), stamped);

  run([&]() -> asio::awaitable<void> {
    PeerAddr target;
    target.key = b->own_key();
    target.extra = {"relay"};
    // The dial runs beside the accept: an awaitable starts only when awaited.
    auto dial_failed = std::make_shared<std::optional<bool>>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex,
                   [liar, target, dial_failed]() -> asio::awaitable<void> {
                     auto dialled = liar->connect(target, "marrowvane/4");
                     auto conn = co_await std::move(dialled);
                     *dial_failed = !conn;
                   },
                   asio::detached);
    auto next = b->accept();
    auto arrival = co_await std::move(next);
    CO_ASSERT(arrival && *arrival);
    EXPECT_EQ((*arrival)->relayed_key(), stamped);
    auto completed = (*arrival)->complete();
    auto accepted = co_await std::move(completed);
    CO_ASSERT(!accepted);
    EXPECT_NE(accepted.error().chain().find("that the relay stamped"), std::string::npos) << accepted.error().chain();
    for (int i = 0; i < 500 && !*dial_failed; ++i) co_await sleep_for(20ms);
    EXPECT_EQ(*dial_failed, std::optional<bool>(true));
  }());
}

}  // namespace
