// The in-memory network's own controls: time, datagram size, paths and how connections end.
#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

// Both ends drop a connection after 15 s without traffic. The network's clock moves only through
// advance(), so the real time the test takes does not count toward that limit.
TEST(MemoryNetwork, IdleConnectionsTimeOutOnTheFakeClockOnly) {
  TransportSettings s;
  s.keep_alive = std::chrono::milliseconds(0);
  s.idle_timeout = std::chrono::milliseconds(15000);
  auto p = Pair::make(Kind::Memory, s, s);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    // After 14 s of the 15 s limit with no traffic, neither end has closed yet.
    p.net->advance(std::chrono::milliseconds(14000));
    EXPECT_FALSE(c->a->close_reason().has_value());
    // Traffic counts as activity.
    CO_ASSERT_OK(c->a->send_datagram(bytes_of("tick")));
    // 28 s have passed since the connection opened, but only 14 s since the datagram. b still
    // being open shows that a's send restarted the idle count at the receiving end too.
    p.net->advance(std::chrono::milliseconds(14000));
    EXPECT_FALSE(c->b->close_reason().has_value());
    // One more second makes 15 s since the datagram, which reaches the limit. b's closed() then
    // resolves with TimedOut, and a reports the same reason.
    p.net->advance(std::chrono::milliseconds(1000));
    auto why = co_await c->b->closed();
    CO_ASSERT_OK(why);
    EXPECT_EQ(why->kind, CloseKind::TimedOut);
    EXPECT_EQ(c->a->close_reason()->kind, CloseKind::TimedOut);
  }());
}

TEST(MemoryNetwork, ControlsShapeWhatAConnectionReports) {
  auto p = Pair::make(Kind::Memory);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    // With no size set, the connection reports no datagram support and every send fails. A limit
    // of 10 bytes then admits exactly 10 and refuses 11.
    p.net->set_max_datagram_size(*c->a, std::nullopt);
    EXPECT_FALSE(c->a->max_datagram_size().has_value());
    EXPECT_FALSE(c->a->send_datagram(bytes_of("x")));
    p.net->set_max_datagram_size(*c->a, 10);
    EXPECT_TRUE(c->a->send_datagram(Bytes(10)));
    EXPECT_FALSE(c->a->send_datagram(Bytes(11)));

    PathInfo cable{RemoteAddr{RemoteAddr::Kind::Extra, {}, "cable"}, true, std::chrono::microseconds(2500)};
    PathInfo udp{RemoteAddr{RemoteAddr::Kind::Direct, SocketAddr::loopback_v4(9), ""}, false, std::chrono::microseconds(900)};
    std::vector<PathInfo> paths;
    paths.push_back(udp);
    paths.push_back(cable);
    // udp is listed first, yet cable is selected. So the choice follows the flag that cable was
    // built with true, not the order of the list.
    p.net->set_paths(*c->a, paths);
    auto sel = c->a->selected_path();
    CO_ASSERT(sel.has_value());
    EXPECT_EQ(sel->remote.extra, "cable");
    EXPECT_EQ(sel->rtt, std::chrono::microseconds(2500));

    // Severing a's side ends the connection at b with the given reason and leaves a with no paths.
    p.net->sever(*c->a, CloseReason{CloseKind::Reset, 0, ""});
    auto why = co_await c->b->closed();
    CO_ASSERT_OK(why);
    EXPECT_EQ(why->kind, CloseKind::Reset);
    EXPECT_TRUE(c->a->paths().empty());
  }());
}

TEST(MemoryNetwork, DialsFailAsTheTestSays) {
  auto p = Pair::make(Kind::Memory, {}, {}, {"marrowvane/3"});
  run([&]() -> asio::awaitable<void> {
    // b accepts only marrowvane/3, so a dial for marrowvane/4 fails as an ALPN refusal.
    auto r = co_await p.a->connect(p.b_addr, "marrowvane/4");
    CO_ASSERT(!r);
    EXPECT_TRUE(is_alpn_refusal(r.error()));
    // The next dial to b fails with this error even though its ALPN now matches.
    p.net->refuse_next_dial(p.b->own_key(), Error("no route", ErrorKind::TimedOut));
    auto again = co_await p.a->connect(p.b_addr, "marrowvane/3");
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().message(), "no route");
    // A key that has no endpoint on this network cannot be reached.
    PeerAddr nobody;
    nobody.key = *public_key_of(new_seed());
    auto none = co_await p.a->connect(nobody, "marrowvane/4");
    EXPECT_FALSE(none);
  }());
}

}  // namespace
}  // namespace marrowvane_transport::testing
