// Connections that begin through a relay move onto a direct path once both sides have punched
// through their routers, without the session ending; they go back to the relay when the direct
// path stops carrying, and stay there when the routers cannot be punched through.
#include <gtest/gtest.h>

#include <thread>

#include "relay/nat_network.h"
#include "relay/server.h"
#include "support/udp.h"
#include "transport/helpers.h"
#include "transport/quic.h"
#include "transport/relay/home.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::testing;
using marrowvane_relay::RelayServer;
using marrowvane_relay::ServerOptions;
using marrowvane_test::NatNetwork;

// Named apart from the helpers of the other test files compiled in one batch with this one.
namespace hole_punch {

using Clock = std::chrono::steady_clock;

bool home_connected(const Endpoint& endpoint) {
  auto now = endpoint.home_relays().get();
  return !now.list.empty() && now.list[0].state == HomeRelay::State::Connected;
}

bool direct(const Connection& c) {
  auto p = c.selected_path();
  return p && p->remote.kind == RemoteAddr::Kind::Direct;
}

// Waits on the test's executor, checking every 20 ms, until `cond` holds or `limit` has passed.
// (A loop rather than a coroutine taking a lambda: g++ 12 mishandles lambdas made inside a
// co_await operand.)
#define WAIT_UNTIL(cond, limit)                                                     \
  for (auto until_ = Clock::now() + (limit); !(cond) && Clock::now() < until_;) \
  co_await sleep_for(std::chrono::milliseconds(20))

std::shared_ptr<Endpoint> endpoint(const std::string& relay_url, std::optional<SocketAddr> bind,
                                   std::shared_ptr<const PathSelector> selector = nullptr) {
  QuicConfig config;
  config.selector = std::move(selector);
  config.secret_key = new_seed();
  config.alpns = {"marrowvane/4"};
  config.bind = bind;
  config.relays = {relay_url};
  return bind_quic(std::move(config)).value();
}

// One session from a to b, dialled by key through the relay, with one stream open between them.
struct Session {
  std::shared_ptr<Connection> dialled, accepted;
  BiStream at_a, at_b;
};

asio::awaitable<Result<Session>> open_session(Endpoint& a, Endpoint& b, const std::string& relay_url) {
  Session s;
  PeerAddr target;
  target.key = b.own_key();
  target.relay = relay_url;
  auto dialling = a.connect(target, "marrowvane/4");
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return tl::unexpected<Error>(dialled.error());
  s.dialled = *dialled;
  auto next = b.accept();
  auto arrival = co_await std::move(next);
  if (!arrival || !*arrival) co_return tl::unexpected<Error>(Error("no arrival"));
  auto completing = (*arrival)->complete();
  auto accepted = co_await std::move(completing);
  if (!accepted) co_return tl::unexpected<Error>(accepted.error());
  s.accepted = *accepted;
  auto opening = s.dialled->open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return tl::unexpected<Error>(opened.error());
  s.at_a = std::move(*opened);
  co_return s;
}

// A message from a to b on the session's stream, read at b: the session still carries.
asio::awaitable<bool> carries(Session& s, std::string_view text) {
  const auto message = bytes_of(text);
  auto writing = s.at_a.send->write_all(message);
  if (!co_await std::move(writing)) co_return false;
  if (!s.at_b.recv) {
    auto accepting = s.accepted->accept_bi();
    auto arrived = co_await std::move(accepting);
    if (!arrived) co_return false;
    s.at_b = std::move(*arrived);
  }
  auto reading = s.at_b.recv->read_exact(text.size());
  auto got = co_await std::move(reading);
  co_return got && text_of(*got) == text;
}

TEST(HolePunch, ARelayedConnectionMovesOntoTheDirectPathWithoutEnding) {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  auto relay = RelayServer::start(o).value();
  const auto url = fmt::format("http://127.0.0.1:{}/", relay->port());
  auto a = endpoint(url, SocketAddr::loopback_v4(0));
  auto b = endpoint(url, SocketAddr::loopback_v4(0));
  run([&]() -> asio::awaitable<void> {
    WAIT_UNTIL(home_connected(*a) && home_connected(*b), std::chrono::seconds(10));
    CO_ASSERT(home_connected(*a) && home_connected(*b));
    auto opened = co_await open_session(*a, *b, url);
    CO_ASSERT_OK(opened);
    auto& s = *opened;
    CO_ASSERT(co_await carries(s, "through the relay"));
    // Each side's only candidate is its socket's address: the dialer's probe is answered there,
    // and the acceptor follows at the dialer's next packet, which it sends at once.
    WAIT_UNTIL(direct(*s.dialled) && direct(*s.accepted), std::chrono::seconds(4));
    CO_ASSERT(direct(*s.dialled) && direct(*s.accepted));
    EXPECT_EQ(s.dialled->remote_address().addr, b->local_addresses().at(0));
    EXPECT_EQ(s.accepted->remote_address().addr, a->local_addresses().at(0));
    // The relay path stays listed behind the direct one.
    auto paths = s.dialled->paths();
    CO_ASSERT(paths.size() == 2);
    EXPECT_TRUE(paths[0].selected);
    EXPECT_FALSE(paths[1].selected);
    EXPECT_EQ(paths[1].remote.kind, RemoteAddr::Kind::Extra);
    EXPECT_EQ(paths[1].remote.extra, url);
    EXPECT_TRUE(co_await carries(s, "and now directly"));
    EXPECT_FALSE(s.dialled->close_reason());
    EXPECT_FALSE(s.accepted->close_reason());
  }(), std::chrono::seconds(60));
}

// A selector that never moves a connection off the path it is on.
struct KeepCurrent final : PathSelector {
  mutable std::atomic<int> asked{0};
  std::optional<size_t> select(std::span<const PeerPath> paths, const std::optional<PeerPath>& current) const override {
    if (current && paths.size() == 2 && paths[0].same_as(*current) && paths[1].rtt) ++asked;
    return std::nullopt;
  }
  bool worth_waiting_for(const PeerPath&, const PeerPath&) const override { return false; }
};

TEST(HolePunch, TheEndpointsSelectorDecidesWhetherTheConnectionMoves) {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  auto relay = RelayServer::start(o).value();
  const auto url = fmt::format("http://127.0.0.1:{}/", relay->port());
  auto keep = std::make_shared<KeepCurrent>();
  auto a = endpoint(url, SocketAddr::loopback_v4(0), keep);
  auto b = endpoint(url, SocketAddr::loopback_v4(0));
  run([&]() -> asio::awaitable<void> {
    WAIT_UNTIL(home_connected(*a) && home_connected(*b), std::chrono::seconds(10));
    CO_ASSERT(home_connected(*a) && home_connected(*b));
    auto opened = co_await open_session(*a, *b, url);
    CO_ASSERT_OK(opened);
    auto& s = *opened;
    // The answered path is offered (the relay it is on, then the direct one with its round
    // trip) and turned down: the connection stays where it is.
    WAIT_UNTIL(keep->asked > 0, std::chrono::seconds(20));
    CO_ASSERT(keep->asked > 0);
    co_await sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(direct(*s.dialled));
    EXPECT_FALSE(direct(*s.accepted));
    EXPECT_EQ(s.dialled->paths().size(), 1u);
    EXPECT_TRUE(co_await carries(s, "through the relay"));
  }(), std::chrono::seconds(60));
}

TEST(HolePunch, CandidatesFromAKeyWithoutAConnectionDrawNoProbes) {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.stun_port.reset();
  auto relay = RelayServer::start(o).value();
  const auto url = fmt::format("http://127.0.0.1:{}/", relay->port());
  // a stays on the relay with b, so it keeps punching whenever candidates come.
  auto a = endpoint(url, SocketAddr::loopback_v4(0), std::make_shared<KeepCurrent>());
  auto b = endpoint(url, SocketAddr::loopback_v4(0));
  // A stranger at the same relay, with no connection to a, names a victim's address as its own.
  marrowvane_core::async::Watch<HomeRelays> stranger_state;
  relay::HomeOptions stranger_options;
  stranger_options.relays = {url};
  stranger_options.secret_key = new_seed();
  relay::HomeRelayClient stranger(stranger_options, stranger_state, relay::HomeCallbacks{});
  const int victim = marrowvane_test::bind_loopback_udp();
  const uint16_t victim_port = marrowvane_test::port_of_socket(victim);
  run([&]() -> asio::awaitable<void> {
    WAIT_UNTIL(home_connected(*a) && home_connected(*b) && stranger.home(), std::chrono::seconds(10));
    CO_ASSERT(home_connected(*a) && home_connected(*b) && stranger.home());
    auto opened = co_await open_session(*a, *b, url);
    CO_ASSERT_OK(opened);
    relay::Candidate at_victim{false, {127, 0, 0, 1}, victim_port};
    CO_ASSERT(stranger.send_frame(relay::CandidatesFrame{a->own_key(), {at_victim}}));
    co_await sleep_for(std::chrono::milliseconds(1500));
  }(), std::chrono::seconds(30));
  uint8_t buf[64];
  EXPECT_LT(::recv(victim, buf, sizeof buf, MSG_DONTWAIT), 0) << "a probe went to the named address";
  ::close(victim);
}

// The two peers behind their routers, the relay (with STUN) on the internet.
class PunchNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
    NatNetwork::run_in(net_.inet(), [&] {
      ServerOptions o;
      o.listen = "20.0.0.1:0";
      relay_ = RelayServer::start(o).value();
    });
    url_ = fmt::format("http://20.0.0.1:{}", relay_->port());
  }
  std::shared_ptr<Endpoint> peer(NatNetwork::Side side, bool udp = true) {
    std::shared_ptr<Endpoint> e;
    std::optional<SocketAddr> bind;
    if (udp) bind = SocketAddr::v4_addr({0, 0, 0, 0}, 0);
    NatNetwork::run_in(net_.peer(side), [&] { e = endpoint(url_, bind); });
    return e;
  }
  static std::string router_address(NatNetwork::Side side) { return side == NatNetwork::A ? "20.1.0.2" : "20.2.0.2"; }

  NatNetwork net_{"mvh"};
  std::unique_ptr<RelayServer> relay_;
  std::string url_;
};

TEST_F(PunchNamespaces, BehindTwoRoutersTheSessionGoesDirectFallsBackAndComesBack) {
  auto a = peer(NatNetwork::A), b = peer(NatNetwork::B);
  run([&]() -> asio::awaitable<void> {
    WAIT_UNTIL(home_connected(*a) && home_connected(*b), std::chrono::seconds(15));
    CO_ASSERT(home_connected(*a) && home_connected(*b));
    auto opened = co_await open_session(*a, *b, url_);
    CO_ASSERT_OK(opened);
    auto& s = *opened;
    auto relayed_at = Clock::now();
    CO_ASSERT(co_await carries(s, "through the relay"));
    WAIT_UNTIL(direct(*s.dialled) && direct(*s.accepted), std::chrono::seconds(15));
    CO_ASSERT(direct(*s.dialled) && direct(*s.accepted));
    auto took = Clock::now() - relayed_at;
    std::printf("relayed to direct in %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    RecordProperty("relayed_to_direct_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The peers reach each other at their routers' outside addresses, with the ports kept.
    EXPECT_EQ(s.dialled->remote_address().addr.to_string(),
              fmt::format("{}:{}", router_address(NatNetwork::B), b->local_addresses().at(0).port));
    CO_ASSERT(co_await carries(s, "directly"));

    // Router a stops carrying UDP to b: the dialer hears nothing on the direct path and goes
    // back to the relay, the session going on.
    CO_ASSERT(net_.cut_udp(NatNetwork::A, router_address(NatNetwork::B), true));
    WAIT_UNTIL(!direct(*s.dialled), std::chrono::seconds(8));
    CO_ASSERT(!direct(*s.dialled));
    EXPECT_TRUE(co_await carries(s, "through the relay again"));
    // It punches again after its back-off, and finds the path open once more.
    CO_ASSERT(net_.cut_udp(NatNetwork::A, router_address(NatNetwork::B), false));
    WAIT_UNTIL(direct(*s.dialled), std::chrono::seconds(15));
    EXPECT_TRUE(direct(*s.dialled));
    EXPECT_TRUE(co_await carries(s, "directly again"));
    EXPECT_FALSE(s.dialled->close_reason());
  }(), std::chrono::seconds(90));
}

TEST_F(PunchNamespaces, SessionsStayRelayedWhereNoHoleCanBePunched) {
  // A router that gives every flow a random port (symmetric), or a peer without UDP at all: each
  // session keeps to the relay. Without UDP on one side not a packet passes between the routers.
  for (bool symmetric : {true, false}) {
    SCOPED_TRACE(symmetric ? "symmetric router" : "relay only");
    if (symmetric) ASSERT_TRUE(net_.make_symmetric(NatNetwork::A));
    ASSERT_TRUE(net_.count_udp(NatNetwork::A, router_address(NatNetwork::B)));
    auto a = peer(NatNetwork::A), b = peer(NatNetwork::B, symmetric);
    const uint64_t udp_before = net_.udp_counted(NatNetwork::A);
    run([&]() -> asio::awaitable<void> {
      WAIT_UNTIL(home_connected(*a) && home_connected(*b), std::chrono::seconds(15));
      CO_ASSERT(home_connected(*a) && home_connected(*b));
      auto opened = co_await open_session(*a, *b, url_);
      CO_ASSERT_OK(opened);
      auto& s = *opened;
      CO_ASSERT(co_await carries(s, "through the relay"));
      WAIT_UNTIL(direct(*s.dialled) || direct(*s.accepted), std::chrono::seconds(6));
      EXPECT_FALSE(direct(*s.dialled) || direct(*s.accepted));
      EXPECT_TRUE(co_await carries(s, "still through the relay"));
    }(), std::chrono::seconds(60));
    if (!symmetric) EXPECT_EQ(net_.udp_counted(NatNetwork::A), udp_before);
  }
}

#undef WAIT_UNTIL

}  // namespace hole_punch
}  // namespace
