// Dialling a peer at several addresses, over both address families, and the counters a
// connection keeps.
#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

QuicConfig dial_config(std::optional<SocketAddr> bind = SocketAddr::loopback_v4(0)) {
  QuicConfig c;
  c.secret_key = new_seed();
  c.alpns = {"marrowvane/4"};
  c.bind = bind;
  return c;
}

// A loopback UDP port that takes packets and never answers.
using Silent = RawSocket;

asio::awaitable<Result<std::shared_ptr<Connection>>> accept_one(Endpoint& ep) {
  auto inc = co_await ep.accept();
  if (!inc) co_return marrowvane_core::fail("no arrival");
  auto op = (*inc)->complete();
  co_return co_await std::move(op);
}

TEST(QuicDial, ASilentAddressFirstDoesNotHoldUpTheOneThatAnswers) {
  Silent silent;
  auto a = bind_quic(dial_config()).value();
  auto b = bind_quic(dial_config()).value();
  PeerAddr peer{b->own_key(), {silent.addr(), b->local_addresses().at(0)}, {}};
  run([&]() -> asio::awaitable<void> {
    auto acc = accept_one(*b);
    auto dial = a->connect(peer, "marrowvane/4");
    // One attempt after the other would wait out the whole handshake time-out (10 s) first.
    auto r = co_await ((std::move(dial) && std::move(acc)) || sleep_for(4s));
    CO_ASSERT(r.index() == 0);
    auto& [ra, rb] = std::get<0>(r);
    CO_ASSERT_OK(ra);
    CO_ASSERT_OK(rb);
    EXPECT_EQ((*ra)->remote_address().addr, b->local_addresses().at(0));
  }());
}

TEST(QuicDial, OneDeadlineCoversEveryAddress) {
  Silent s1, s2, s3;
  auto cfg = dial_config();
  cfg.settings.handshake_timeout = std::chrono::milliseconds(1000);
  auto a = bind_quic(cfg).value();
  PeerAddr peer{PublicKey{1}, {s1.addr(), s2.addr(), s3.addr()}, {}};
  run([&]() -> asio::awaitable<void> {
    auto r = co_await (a->connect(peer, "marrowvane/4") || sleep_for(2500ms));
    CO_ASSERT(r.index() == 0);
    CO_ASSERT(!std::get<0>(r));
    EXPECT_EQ(std::get<0>(r).error().kind(), ErrorKind::TimedOut) << std::get<0>(r).error().chain();
  }());
}

TEST(QuicDial, AWildcardEndpointTakesAndDialsBothFamilies) {
  SocketAddr any4;  // 0.0.0.0:0
  auto b = bind_quic(dial_config(any4)).value();
  auto locals = b->local_addresses();
  ASSERT_EQ(locals.size(), 2u);
  uint16_t port = locals[0].port;
  auto a4 = bind_quic(dial_config(SocketAddr::loopback_v4(0))).value();
  auto a6 = bind_quic(dial_config(SocketAddr::loopback_v6(0))).value();
  run([&]() -> asio::awaitable<void> {
    for (auto [dialer, to] : {std::pair{a4.get(), SocketAddr::loopback_v4(port)}, std::pair{a6.get(), SocketAddr::loopback_v6(port)}}) {
      auto acc = accept_one(*b);
      auto dial = dialer->connect(PeerAddr{b->own_key(), {to}, {}}, "marrowvane/4");
      auto [ra, rb] = co_await (std::move(dial) && std::move(acc));
      CO_ASSERT_OK(ra);
      CO_ASSERT_OK(rb);
      // The wildcard side sees the peer in its own family, not as a mapped address.
      EXPECT_EQ((*rb)->remote_address().addr, dialer->local_addresses().at(0));
      CO_ASSERT_OK((*rb)->send_datagram(bytes_of("back")));
      auto d = co_await (*ra)->read_datagram();
      CO_ASSERT_OK(d);
    }
    // And it dials out over IPv4 as well.
    auto acc = accept_one(*a4);
    auto dial = b->connect(PeerAddr{a4->own_key(), {a4->local_addresses().at(0)}, {}}, "marrowvane/4");
    auto [ra, rb] = co_await (std::move(dial) && std::move(acc));
    CO_ASSERT_OK(ra);
    CO_ASSERT_OK(rb);
  }());
}

TEST(QuicDial, StatisticsCountEverySentDatagramAndKeepLossWithinThem) {
  TransportSettings sb;
  sb.receive_window = 16 << 20;
  auto p = Pair::make(Kind::Quic, {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto before = c->a->stats();
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(4 << 20);
    CO_ASSERT_OK(co_await bi->send->write_all(data));
    bi->send->finish();
    auto in = co_await c->b->accept_bi();
    CO_ASSERT_OK(in);
    auto got = co_await in->recv->read_exact(data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    auto after = c->a->stats();
    // Nothing on loopback drops a large datagram, so the stream goes in packets of up to 16,000
    // bytes: 4 MiB needs over 260 of them, batched or not (a batch carries four), and far fewer
    // than the 2,800 of Ethernet-sized ones.
    EXPECT_GE(after.datagrams_sent - before.datagrams_sent, (4u << 20) / 16000);
    EXPECT_LT(after.datagrams_sent - before.datagrams_sent, (4u << 20) / 4096);
    EXPECT_LE(after.packets_lost, after.datagrams_sent);
    EXPECT_LE(after.loss_ratio(), 1.0);
    EXPECT_GT(c->b->stats().datagrams_sent, 0u);  // its acknowledgements
  }());
}

}  // namespace
}  // namespace marrowvane_transport::testing
