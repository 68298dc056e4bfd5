/*
 * Checks how a connection's selected path is read: link_of, route_of and ground_of over a
 * MemoryLink, the phone tethers recorded by cable::note, which relay URLs count as public, the
 * dialler's relay throttle, and the route and round trip the peer table reports for a connected
 * session.
 */
#include "net/net.h"

#include "core/cable/tethers.h"

#include "support.h"

namespace marrowvane_net::testing {
namespace {

TEST(Paths, LinkRouteAndGroundOfTheSelectedPath) {
  // clear_paths leaves no selected path: an empty Link, an empty Route, and ground Far.
  auto l = MemoryLink::make();
  l.clear_paths();
  EXPECT_EQ(link_of(*l.connection), Link{});
  EXPECT_EQ(route_of(*l.connection), history::Route{});
  EXPECT_EQ(ground_of(*l.connection), Ground::Far);

  // A 12.5 ms round trip is reported as 12 whole ms, and a private address makes the route lan and
  // the ground Near.
  l.set_direct("192.168.1.5:4000", 12500us);
  EXPECT_EQ(link_of(*l.connection), (Link{12, true, std::nullopt, false}));
  EXPECT_EQ(route_of(*l.connection), (history::Route{std::nullopt, true, true}));
  EXPECT_EQ(ground_of(*l.connection), Ground::Near);

  l.set_direct("203.0.113.9:4000");
  EXPECT_EQ(route_of(*l.connection).lan, false);
  EXPECT_EQ(ground_of(*l.connection), Ground::Far);

  // For a relay the route keeps only the host, dropping the scheme, port and path, and the path is
  // not direct.
  l.set_extra("https://relay.example.net:443/path");
  EXPECT_EQ(link_of(*l.connection), (Link{20, false, false, false}));
  EXPECT_EQ(route_of(*l.connection), (history::Route{"relay.example.net", false, std::nullopt}));

  // A "cable:" extra path counts as a cable and as Near.
  l.set_extra("cable:7");
  EXPECT_EQ(link_of(*l.connection), (Link{20, true, std::nullopt, true}));
  EXPECT_EQ(ground_of(*l.connection), Ground::Near);

  // 24*60 hours is 5,184,000,000 ms, more than the 32-bit maximum, so rtt_ms saturates at
  // 4294967295.
  l.set_direct("10.1.1.1:9", std::chrono::hours(24 * 60));
  EXPECT_EQ(link_of(*l.connection).rtt_ms, 4294967295u);
}

TEST(Paths, AUdpPathOverAPhonesTetherIsACable) {
  auto l = MemoryLink::make();
  l.set_direct("172.20.10.1:4000");
  EXPECT_FALSE(link_of(*l.connection).cable);
  cable::note(cable::Tethers{{cable::Tether{{interfaces::Network{IpAddr::parse("172.20.10.2").value(), 28}}, 7}}});
  EXPECT_EQ(link_of(*l.connection), (Link{20, true, std::nullopt, true}));
  EXPECT_EQ(ground_of(*l.connection), Ground::Near);
  l.set_direct("172.20.10.17:4000");  // just outside the tether's network
  EXPECT_FALSE(link_of(*l.connection).cable);
  cable::note({});
}

TEST(Paths, PublicRelayByDomain) {
  struct Case {
    std::string_view url;
    bool public_;
  };
  // Here a relay is public under https on the listed domain or any subdomain of it; case and a
  // trailing dot do not matter, while a longer first label such as "myrelay" or a missing scheme
  // does not match.
  for (auto c : std::initializer_list<Case>{
           {"https://relay.marrowvane.app/", true},
           {"https://eu1.relay.marrowvane.app", true},
           {"https://EU1.Relay.Marrowvane.App./", true},
           {"https://myrelay.marrowvane.app/", false},
           {"https://relay.example.net/", false},
           {"relay.marrowvane.app", false},
           {"https:///", false},
       })
    EXPECT_EQ(is_public_relay(c.url), c.public_) << c.url;
}

TEST_F(NetTest, RelayThrottleHoldsForAMinuteAfterTheLastNotice) {
  log::Capture logs;
  // A count of zero notes nothing and holds nothing. The first notice returns true and logs the
  // one warning, and relay_holds then answers true only when asked with true.
  EXPECT_FALSE(net->dials().note_relay_limits(0));
  EXPECT_FALSE(net->dials().relay_holds(true));
  EXPECT_TRUE(net->dials().note_relay_limits(1));
  EXPECT_TRUE(net->dials().relay_holds(true));
  EXPECT_FALSE(net->dials().relay_holds(false));
  clock.advance(30s);
  // The notice at 30 s moves the end to 90 s: the hold still stands at 89 s and is released at 90
  // s.
  EXPECT_FALSE(net->dials().note_relay_limits(2));  // extends, no new warning
  clock.advance(59s);
  EXPECT_TRUE(net->dials().relay_holds(true));
  clock.advance(1s);
  EXPECT_FALSE(net->dials().relay_holds(true));
  size_t warnings = 0;
  for (auto& r : logs.records()) warnings += r.message.find("throttling this computer") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

TEST_F(NetTest, RouteAndRttOfConnectedPeers) {
  std::string peer = fresh_id();
  // An unknown peer has neither route nor rtt; once a session is registered over the link, both
  // are read from its path.
  EXPECT_EQ(net->peers().route_of(peer), std::nullopt);
  EXPECT_EQ(net->peers().rtt_ms(peer), std::nullopt);
  auto l = MemoryLink::make();
  l.set_direct("192.168.0.7:1", 33ms);
  FakeSession s;
  s.register_with(*net, peer, l.connection, false);
  EXPECT_EQ(net->peers().rtt_ms(peer), 33u);
  EXPECT_EQ(net->peers().route_of(peer)->lan, true);
}

}  // namespace
}  // namespace marrowvane_net::testing
