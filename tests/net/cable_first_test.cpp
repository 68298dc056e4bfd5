// The cable-first path selector: its choice among a peer's paths, and a dial that waits for the
// cable when another path answers first.
#include "net/cable_first.h"

#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/cable/tethers.h"
#include "net/namespace.h"
#include "tests/transport/helpers.h"
#include "tests/transport/pipe_transport.h"

namespace marrowvane_net {
namespace {

using marrowvane_transport::Endpoint;
using marrowvane_transport::PeerAddr;
using marrowvane_transport::PeerPath;
using marrowvane_transport::QuicConfig;
using marrowvane_transport::RemoteAddr;
using namespace marrowvane_transport::testing;

PeerPath direct(std::string_view addr, std::optional<std::chrono::microseconds> rtt) {
  PeerPath p;
  p.remote.addr = marrowvane_transport::SocketAddr::parse(addr).value();
  p.rtt = rtt;
  return p;
}
PeerPath extra(std::string text, std::optional<std::chrono::microseconds> rtt) {
  PeerPath p;
  p.remote.kind = RemoteAddr::Kind::Extra;
  p.remote.extra = std::move(text);
  p.rtt = rtt;
  return p;
}
const std::string kCable = "4d434c45/00000001";
const std::string kRelay = "https://relay.example/";

TEST(CableFirst, ChoosesCableThenDirectThenRelay) {
  struct Case {
    const char* name;
    std::vector<PeerPath> paths;
    std::optional<size_t> current;  // index into paths
    std::optional<size_t> want;     // nothing: keep
  };
  const std::vector<Case> cases = {
      {"cable at 40 ms beats direct at 2 ms", {direct("192.0.2.1:9", 2ms), extra(kCable, 40ms)}, 0, 1},
      {"a slow direct path beats a relay", {extra(kRelay, 1ms), direct("192.0.2.1:9", 900ms)}, 0, 1},
      {"no statistics: keep", {direct("192.0.2.1:9", std::nullopt), extra(kCable, std::nullopt)}, 0, std::nullopt},
      {"IPv6 favoured by 3 ms", {direct("192.0.2.1:9", 10ms), direct("[2001:db8::1]:9", 10ms)}, std::nullopt, 1},
      {"current at 14.9 ms stays against 10 ms",
       {direct("192.0.2.1:9", 14900us), direct("192.0.2.2:9", 10ms)}, 0, std::nullopt},
      {"current at 15 ms gives way to 10 ms", {direct("192.0.2.1:9", 15ms), direct("192.0.2.2:9", 10ms)}, 0, 1},
      {"the current path chosen again is kept", {extra(kCable, 5ms), direct("192.0.2.1:9", 1ms)}, 0, std::nullopt},
      // The same address twice counts once, with its quicker time, and selects the first listed.
      {"one address listed twice", {direct("192.0.2.2:9", 30ms), direct("192.0.2.1:9", 20ms), direct("192.0.2.2:9", 9ms)},
       1, 0},
  };
  CableFirst selector;
  for (const auto& c : cases) {
    std::optional<PeerPath> current;
    if (c.current) current = c.paths[*c.current];
    EXPECT_EQ(selector.select(c.paths, current), c.want) << c.name;
  }
  EXPECT_EQ(selector.select({}, std::nullopt), std::nullopt);
}

TEST(CableFirst, APathOverAPhonesTetherIsACable) {
  CableFirst selector;
  std::vector<PeerPath> paths = {direct("192.0.2.1:9", 2ms), direct("[::ffff:172.20.10.1]:9", 40ms)};
  EXPECT_EQ(selector.select(paths, paths[0]), std::nullopt);
  EXPECT_FALSE(selector.worth_waiting_for(paths[1], paths[0]));
  cable::note(cable::Tethers{{cable::Tether{{interfaces::Network{IpAddr::parse("172.20.10.2").value(), 28}}, 7}}});
  EXPECT_EQ(selector.select(paths, paths[0]), 1u);
  EXPECT_TRUE(selector.worth_waiting_for(paths[1], paths[0]));
  // By the local address on the tether, whatever the remote.
  auto by_local = direct("198.51.100.7:9", 50ms);
  by_local.local = marrowvane_transport::SocketAddr::parse("172.20.10.2:0").value();
  EXPECT_EQ(cable_rank(cable::current(), by_local), 0);
  cable::note({});
  EXPECT_EQ(selector.select(paths, paths[0]), std::nullopt);
}

TEST(CableFirst, WaitsOnlyForAPathItRanksHigher) {
  CableFirst selector;
  auto cable = extra(kCable, std::nullopt), udp = direct("192.0.2.1:9", std::nullopt), relay = extra(kRelay, std::nullopt);
  EXPECT_TRUE(selector.worth_waiting_for(cable, udp));
  EXPECT_TRUE(selector.worth_waiting_for(udp, relay));
  EXPECT_FALSE(selector.worth_waiting_for(udp, cable));
  EXPECT_FALSE(selector.worth_waiting_for(relay, udp));
  EXPECT_FALSE(selector.worth_waiting_for(cable, cable));
}

// Two computers joined by UDP on loopback and by a slow cable (a pipe delaying each packet).
// The dial tries the cable first; UDP starts a quarter second later and answers long before it.
struct CableAndUdp {
  std::shared_ptr<PipeTransport> ta, tb;
  std::shared_ptr<Endpoint> a, b;
  PeerAddr b_addr;
  CableAndUdp(bool prefer_cable, bool cable_works, std::chrono::milliseconds delay) {
    ta = std::make_shared<PipeTransport>("cable-a", delay);
    tb = std::make_shared<PipeTransport>("cable-b", delay);
    if (cable_works) PipeTransport::join(*ta, *tb);
    QuicConfig ca, cb;
    ca.secret_key = new_seed();
    cb.secret_key = new_seed();
    ca.alpns = cb.alpns = {"marrowvane/4"};
    ca.extra = ta;
    cb.extra = tb;
    if (prefer_cable) ca.selector = std::make_shared<CableFirst>();
    a = marrowvane_transport::bind_quic(ca).value();
    b = marrowvane_transport::bind_quic(cb).value();
    b_addr.key = b->own_key();
    b_addr.extra.push_back("cable-b");
    b_addr.direct.push_back(b->local_addresses().at(0));
  }
  // Dials b while b takes every arrival; the dialled connection's remote kind.
  RemoteAddr::Kind dial() {
    std::optional<RemoteAddr::Kind> kind;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, take_arrivals(b), asio::detached);
      std::string alpn = "marrowvane/4";
      auto dial = a->connect(b_addr, alpn);
      auto c = co_await std::move(dial);
      CO_ASSERT_OK(c);
      kind = (*c)->remote_address().kind;
      co_await b->close();
    }());
    return kind.value_or(RemoteAddr::Kind::Direct);
  }
  static asio::awaitable<void> take_arrivals(std::shared_ptr<Endpoint> b) {
    while (auto in = co_await b->accept()) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [](std::unique_ptr<marrowvane_transport::Incoming> i) -> asio::awaitable<void> {
        auto done = i->complete();
        auto conn = co_await std::move(done);
        if (conn) co_await (*conn)->closed();
      }(std::move(*in)), asio::detached);
    }
  }
};

TEST(CableFirst, ADialWaitsForTheCableWhenUdpAnswersFirst) {
  EXPECT_EQ(CableAndUdp(true, true, 200ms).dial(), RemoteAddr::Kind::Extra);
  // Without the selector the first answer wins.
  EXPECT_EQ(CableAndUdp(false, true, 200ms).dial(), RemoteAddr::Kind::Direct);
  // A cable that never answers holds the dial up only for a while.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CableAndUdp(true, false, 200ms).dial(), RemoteAddr::Kind::Direct);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace marrowvane_net
