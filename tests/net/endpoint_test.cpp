// The endpoint task and its side tasks: the readings of the environment and the relay setting,
// the relay watch, the Bluetooth offer and the cable wake-up on the in-memory network, and two
// endpoint tasks over QUIC on loopback that find each other by broadcast, connect and run a
// link test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/async/async.h"
#include "core/cable/transport.h"
#include "core/log.h"
#include "net/cables.h"
#include "net/endpoint.h"
#include "net/link_test_run.h"
#include "net/rules.h"
#include "net/next_event.h"
#include "support/async_run.h"
#include "support/udp.h"
#include "support/env_var.h"
#include "transport/helpers.h"
#include "transport/memory.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::EnvVar;
// Each test discovers on a port of its own, so that parallel runs do not hear each other.
using marrowvane_test::free_udp_port;
using testing::next_event;
using marrowvane_transport::HomeRelay;
using marrowvane_transport::HomeRelays;
using State = HomeRelay::State;

TEST(EndpointSettings, RelayOnlyReadsTheVariableAsWritten) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"\xff", false},
      {"1", true},           {"false", true}, {" 0", true}, {"yes", true},
  };
  for (const auto& [value, want] : cases) {
    EnvVar v("MARROWVANE_RELAY_ONLY", value);
    EXPECT_EQ(relay_only(), want) << (value ? *value : "unset");
  }
}

TEST(EndpointSettings, RelaySettingReplacesTheStandardRelaysOnlyWhenItReads) {
  using Want = std::vector<std::string>;
  const std::pair<std::optional<std::string>, Want> cases[] = {
      {std::nullopt, {}},
      {"   ", {}},
      {"  https://relay.example.com  ", {"https://relay.example.com/"}},
      {"https://relay.example.com:8443/x", {"https://relay.example.com:8443/x"}},
      {"relay example com", {}},
      {"https://", {}},
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(relays_of(setting), want) << (setting ? *setting : "none");
}

TEST(EndpointSettings, PortIsTheFirstIpv4SocketsElseTheFirstElseNone) {
  using marrowvane_transport::SocketAddr;
  EXPECT_EQ(port_of({}), 0);
  EXPECT_EQ(port_of({SocketAddr::loopback_v6(5), SocketAddr::loopback_v4(7), SocketAddr::loopback_v4(9)}), 7);
  EXPECT_EQ(port_of({SocketAddr::loopback_v6(5), SocketAddr::loopback_v6(6)}), 5);
}

TEST(EndpointSettings, TransportSettingsHoldConnectionsSmallUntilAdmitted) {
  EnvVar v("MARROWVANE_CONGESTION", "cubic");
  auto s = transport_config();
  EXPECT_EQ(s.idle_timeout, 15s);
  EXPECT_EQ(s.keep_alive, 5s);
  EXPECT_EQ(s.max_concurrent_bi, 1u);
  EXPECT_EQ(s.max_concurrent_uni, 0u);
  EXPECT_EQ(s.receive_window, 262'144u);
  EXPECT_EQ(s.stream_receive_window, 8'388'608u);
  EXPECT_EQ(s.send_window, 33'554'432u);
  EXPECT_EQ(s.congestion, marrowvane_transport::Congestion::Cubic);
}

TEST(EndpointSettings, ATestBuildShortensTheIdleTimeoutAndKeepsTheKeepAliveInsideIt) {
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds idle, keep_alive;
  } cases[] = {
      {"4", 4s, 1333ms}, {"60", 60s, 5s}, {"0", 15s, 5s}, {"4s", 15s, 5s}, {"3601", 15s, 5s},
  };
  for (const auto& c : cases) {
    EnvVar v(kIdleTimeoutVariable, c.value);
    auto s = transport_config();
    EXPECT_EQ(s.idle_timeout, c.idle) << *c.value;
    EXPECT_EQ(s.keep_alive, c.keep_alive) << *c.value;
  }
}

// One computer's network object with the runtime's end of its events.
struct Side {
  NetConfig config{identity::Identity::generate()};
  std::optional<async::Receiver<NetEvent>> events;
  std::shared_ptr<Net> net;

  explicit Side(std::string name) {
    auto [tx, rx] = async::channel<NetEvent>(100'000);
    events = std::move(rx);
    net = Net::new_(config.secret_key.public_key(), std::nullopt, std::move(tx));
    auto device = config.device->write();
    device->id = net->id();
    device->name = std::move(name);
    device->app_version = "1.0.0";
  }
  template <class E>
  std::vector<E> taken() {
    std::vector<E> out;
    while (auto e = events->try_recv())
      if (auto* p = e->template get_if<E>()) out.push_back(*p);
    return out;
  }
};

// Alpha and Bravo, each paired with the other.
void pair(Side& a, Side& b) {
  (*a.config.paired->write())[b.net->id()] = config::Paired{"Bravo"};
  (*b.config.paired->write())[a.net->id()] = config::Paired{"Alpha"};
}

marrowvane_transport::PublicKey key_of(const Side& s) {
  marrowvane_transport::PublicKey k{};
  std::copy(s.config.secret_key.public_key().begin(), s.config.secret_key.public_key().end(), k.begin());
  return k;
}

// Starts a task whose end the test looks for.
marrowvane_test::Started<bool> start_task(asio::io_context& ctx, asio::awaitable<void> task) {
  return marrowvane_test::start(ctx, [](asio::awaitable<void> t) -> asio::awaitable<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

void poll(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(RelayWatch, ReportsTheConnectedRelayOrTheFirstListedUntilTheEndpointEnds) {
  asio::io_context ctx;
  Side a("Alpha");
  auto network = marrowvane_transport::MemoryNetwork::create();
  auto endpoint = network->endpoint(key_of(a), alpns());
  auto watch = start_task(ctx, watch_relays(endpoint, a.net, a.net->event_sender()));

  auto status = a.taken<NetEvent::RelayStatus>();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].relay, std::nullopt);
  EXPECT_FALSE(status[0].connected);

  const std::pair<std::vector<HomeRelay>, NetEvent::RelayStatus> steps[] = {
      {{{"https://a.example/", State::Disconnected, "refused"}, {"https://b.example/", State::Connected, {}}},
       {"https://b.example/", true}},
      {{{"https://a.example/", State::Connecting, {}}, {"https://b.example/", State::Disconnected, "gone"}},
       {"https://a.example/", false}},
  };
  for (const auto& [list, want] : steps) {
    endpoint->home_relays().set(HomeRelays{list, false});
    poll(ctx);
    status = a.taken<NetEvent::RelayStatus>();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].relay, want.relay);
    EXPECT_EQ(status[0].connected, want.connected);
    EXPECT_EQ(a.net->relay(), want.connected ? want.relay : std::nullopt);
  }
  EXPECT_FALSE(watch.done());
  asio::co_spawn(ctx, endpoint->close(), asio::detached);
  poll(ctx);
  EXPECT_TRUE(watch.done());
}

TEST(RelayLimits, TheClockReadsTheThrottleCountEverySecondUntilTheEndpointCloses) {
  marrowvane_test::ManualTime time;
  asio::io_context ctx;
  Side a("Alpha");
  auto network = marrowvane_transport::MemoryNetwork::create();
  auto endpoint = network->endpoint(key_of(a), alpns());
  // A notice counted before the start is read by the first tick, which comes at once.
  network->set_relay_throttle_notices(*endpoint, 1);
  log::Capture logs;
  auto clock = start_task(ctx, watch_relay_limits(endpoint, a.net));
  EXPECT_TRUE(a.net->dials().relay_holds(true));
  EXPECT_FALSE(a.net->dials().relay_holds(false));

  // A second notice 30 s in holds relayed screens down until a minute after it, with one warning.
  time.advance(ctx, 29s);
  network->set_relay_throttle_notices(*endpoint, 2);
  time.advance(ctx, 1s);
  time.advance(ctx, 59s);
  EXPECT_TRUE(a.net->dials().relay_holds(true));
  time.advance(ctx, 1s);
  EXPECT_FALSE(a.net->dials().relay_holds(true));
  size_t warnings = 0;
  for (const auto& r : logs.records())
    warnings += r.message.starts_with("a relay says it is throttling this computer") ? 1 : 0;
  EXPECT_EQ(warnings, 1u);

  // Once the endpoint has closed the clock ends and reads nothing more.
  EXPECT_FALSE(clock.done());
  asio::co_spawn(ctx, endpoint->close(), asio::detached);
  poll(ctx);
  time.advance(ctx, 1s);
  EXPECT_TRUE(clock.done());
  network->set_relay_throttle_notices(*endpoint, 3);
  time.advance(ctx, 1s);
  EXPECT_FALSE(a.net->dials().relay_holds(true));
}

TEST(NearbyOffer, StartsOnceUpdatesOnARenameAndStopsWhenTheRuntimeGoes) {
  marrowvane_test::ManualTime time;
  asio::io_context ctx;
  Side a("Alpha");
  auto network = marrowvane_transport::MemoryNetwork::create();
  auto endpoint = network->endpoint(key_of(a), alpns());
  auto radio = std::make_shared<nearby::RecordingNearby>();
  auto [tx, rx] = async::channel<discovery::Discovered>(kSightingsQueued);
  auto offer = start_task(ctx, offer_nearby(radio, endpoint, a.net, a.config.device, tx, {}));
  using Kind = nearby::RecordingNearby::Call::Kind;
  auto kinds = [&] {
    std::vector<Kind> out;
    for (const auto& c : radio->calls()) out.push_back(c.kind);
    return out;
  };
  time.advance(ctx, 5s);
  time.advance(ctx, 5s);
  ASSERT_EQ(kinds(), std::vector<Kind>{Kind::Start});
  EXPECT_EQ(radio->calls()[0].beacon.id, a.net->id());
  EXPECT_EQ(radio->calls()[0].beacon.name, "Alpha");

  a.config.device->write()->name = "Alpha Two";
  time.advance(ctx, 5s);
  time.advance(ctx, 5s);
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::Start, Kind::Update}));
  EXPECT_EQ(radio->calls()[1].beacon.name, "Alpha Two");

  // A beacon heard by the radio reaches the sighting queue.
  auto other = identity::Identity::generate().id();
  radio->hear(nearby::encode({other, "Bravo", {*SocketAddr::parse("192.168.4.2:4000")}}));
  auto heard = rx.try_recv();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->id, other);

  a.events.reset();
  time.advance(ctx, 5s);
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::Start, Kind::Update, Kind::Stop}));
  EXPECT_TRUE(offer.done());
}

TEST(NearbyOffer, AWildcardBindOffersTheInterfacesAddressesWithItsPort) {
  Side a("Alpha");
  marrowvane_transport::QuicConfig q;
  auto sk = a.config.secret_key.expanded_secret_key();
  q.secret_key.assign(sk.begin(), sk.end());
  q.alpns = alpns();
  q.bind = marrowvane_transport::SocketAddr::v4_addr({127, 0, 0, 1}, 0);
  auto endpoint = marrowvane_transport::bind_quic(q).value();
  const uint16_t port = endpoint->local_addresses().at(0).port;
  // A bound address that is not acceptable is left out.
  EXPECT_TRUE(local_beacon(*endpoint, *a.net, *a.config.device, {}).addrs.empty());

  q.bind = marrowvane_transport::SocketAddr::v4_addr({0, 0, 0, 0}, 0);
  auto wildcard = marrowvane_transport::bind_quic(q).value();
  interfaces::Interface eth;
  eth.name = "eth0";
  eth.up = eth.running = true;
  eth.ipv4 = {{*IpAddr::parse("192.168.7.3"), 24}, {*IpAddr::parse("8.8.8.8"), 24}};
  eth.ipv6 = {{*IpAddr::parse("fe80::1"), 64}};
  eth.index = 3;
  auto beacon = local_beacon(*wildcard, *a.net, *a.config.device, [&] {
    return Result<std::vector<interfaces::Interface>>(std::vector{eth});
  });
  const uint16_t bound = port_of(wildcard->local_addresses());
  std::vector<std::string> texts;
  for (const auto& x : beacon.addrs) texts.push_back(x.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{fmt::format("192.168.7.3:{}", bound), fmt::format("[fe80::1%3]:{}", bound)}));
  EXPECT_NE(port, 0);
}

struct FakeCables final : CableLinks {
  async::Watch<Changes> watch;
  std::optional<std::string> addr_of(const PublicKey&) const override { return std::nullopt; }
  async::Watch<Changes> changes() const override { return watch; }
};

TEST(CableWakeUp, EachChangeAsksForADialRoundUntilTheTransportGoes) {
  asio::io_context ctx;
  Side a("Alpha");
  auto [tx, wakes] = async::channel<std::monostate>(8);
  a.net->dials().set_waker(tx);
  auto cables = std::make_shared<FakeCables>();
  auto task = start_task(ctx, wake_on_cable_change(cables, a.net));
  EXPECT_FALSE(wakes.try_recv());
  cables->watch.set({1, false});
  poll(ctx);
  EXPECT_TRUE(wakes.try_recv());
  EXPECT_FALSE(wakes.try_recv());
  cables->watch.set({1, true});
  poll(ctx);
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(wakes.try_recv());
}

// Loopback dressed as a broadcast link, so announcements go to 127.255.255.255 and never leave
// the machine.
EndpointOptions loopback_options(uint16_t discovery_port) {
  EndpointOptions o;
  o.bind = marrowvane_transport::SocketAddr::loopback_v4(0);
  o.discovery_port = discovery_port;
  o.discovery_pace = 50ms;
  o.interfaces = [] {
    interfaces::Interface lo;
    lo.name = "lo";
    lo.up = lo.running = lo.broadcast = true;
    lo.ipv4 = {{*IpAddr::parse("127.0.0.1"), 8}};
    return Result<std::vector<interfaces::Interface>>(std::vector{lo});
  };
  return o;
}

// Runs the io_context until the flag is set or the time is up.
bool run_until(asio::io_context& ctx, const std::function<bool()>& done, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  while (!done() && std::chrono::steady_clock::now() < until) {
    ctx.restart();
    ctx.run_for(20ms);
  }
  return done();
}

TEST(EndpointTask, TwoComputersFindEachOtherByBroadcastConnectAndTestTheLink) {
  asio::io_context ctx;
  Side a("Alpha"), b("Bravo");
  pair(a, b);
  const uint16_t port = free_udp_port();
  auto ran_a = start_task(ctx, run_endpoint(a.config, a.net, loopback_options(port)));
  auto ran_b = start_task(ctx, run_endpoint(b.config, b.net, loopback_options(port)));
  // Whatever fails below, both endpoint tasks end before the sides their threads use go.
  struct EndTasks {
    std::function<void()> end;
    ~EndTasks() { end(); }
  } end_tasks{[&] {
    a.events.reset();
    b.events.reset();
    EXPECT_TRUE(run_until(ctx, [&] { return ran_a.done() && ran_b.done(); }, 10s));
  }};

  std::vector<probe::LinkTest> published;
  // The closure outlives the coroutine that refers to it.
  auto body_fn = [&]() -> asio::awaitable<bool> {
    auto listening = co_await next_event<NetEvent::Listening>(*a.events, 10s);
    EXPECT_TRUE(listening && listening->port != 0 && listening->id == a.net->id());
    // Bravo may hear Alpha first and dial it, so Alpha can be connected before it sights Bravo.
    std::optional<NetEvent::Sighted> sighted;
    std::optional<NetEvent::Connected> a_connected;
    const auto deadline = clock::now() + 20s;
    while (!sighted || !a_connected) {
      auto got = co_await async::timeout_at(deadline, a.events->recv());
      if (!got || !*got) break;
      if (auto* s = (*got)->get_if<NetEvent::Sighted>()) sighted = *s;
      if (auto* c = (*got)->get_if<NetEvent::Connected>()) a_connected = *c;
    }
    EXPECT_TRUE(sighted && sighted->discovered.id == b.net->id() && sighted->discovered.name == "Bravo");
    auto b_connected = co_await next_event<NetEvent::Connected>(*b.events, 20s);
    if (!a_connected || !b_connected) co_return false;
    auto connection = a.net->peers().connection_of(b.net->id());
    if (!connection) co_return false;
    auto test = co_await probe::run_link_test(connection, 3, 5ms, 400ms,
                                              [&](const probe::LinkTest& t) { published.push_back(t); });
    EXPECT_EQ(test.stage, probe::Stage::done) << test.summary();
    EXPECT_EQ(test.direct, true);
    EXPECT_TRUE(test.latency && test.latency->samples == 3);
    const auto summary = test.summary();
    EXPECT_TRUE(summary.starts_with("rtt ")) << summary;
    EXPECT_NE(summary.find(", down "), std::string::npos) << summary;
    EXPECT_NE(summary.find(", up "), std::string::npos) << summary;
    EXPECT_TRUE(!published.empty() && published.back() == test);
    co_return true;
  };
  auto body = marrowvane_test::start(ctx, body_fn());
  ASSERT_TRUE(run_until(ctx, [&] { return body.done(); }, 60s));
  EXPECT_TRUE(body.get());
  ASSERT_GE(published.size(), 5u);
  EXPECT_EQ(published.front().stage, probe::Stage::latency);
  EXPECT_FALSE(published.front().latency);
  // Then the runtime stops listening: each endpoint task closes its endpoint within a dial
  // period (end_tasks).
}

// A runtime that stops its loop ends networking from its own thread before the loop goes: the
// threads hand nothing more over and the peer hears the close at once, not after its idle time.
TEST(EndpointTask, EndingNetworkingStopsItsThreadsAndThePeerHearsTheCloseAtOnce) {
  asio::io_context ctx;
  Side a("Alpha"), b("Bravo");
  pair(a, b);
  const uint16_t port = free_udp_port();
  auto ran_a = start_task(ctx, run_endpoint(a.config, a.net, loopback_options(port)));
  auto ran_b = start_task(ctx, run_endpoint(b.config, b.net, loopback_options(port)));
  ASSERT_TRUE(run_until(
      ctx, [&] { return a.net->peers().is_connected(b.net->id()) && b.net->peers().is_connected(a.net->id()); }, 30s));
  EXPECT_TRUE(a.net->hand_over([] {}));

  // The loop is not running while this runs, as in the runtime.
  end_networking(*a.net);
  bool handed = false;
  EXPECT_FALSE(a.net->hand_over([&] { handed = true; }));
  EXPECT_FALSE(handed);
  ASSERT_NE(a.net->endpoint(), nullptr);
  EXPECT_TRUE(a.net->endpoint()->is_closed());

  std::optional<NetEvent::Disconnected> gone;
  // The closure outlives the coroutine that refers to it.
  auto body_fn = [&]() -> asio::awaitable<bool> {
    gone = co_await next_event<NetEvent::Disconnected>(*b.events, 5s);
    co_return gone.has_value();
  };
  auto body = marrowvane_test::start(ctx, body_fn());
  ASSERT_TRUE(run_until(ctx, [&] { return body.done(); }, 10s));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->id, a.net->id());
  EXPECT_NE(gone->reason.find("endpoint closed"), std::string::npos) << gone->reason;

  a.events.reset();
  b.events.reset();
  EXPECT_TRUE(run_until(ctx, [&] { return ran_a.done() && ran_b.done(); }, 10s));
}

// The cable comes up while the two are connected over UDP: the lower id cuts the connection and
// dials again, and the dial's cable-first choice takes the cable.
TEST(EndpointTask, ACablePluggedWhileConnectedOverUdpMovesThePeerToTheCable) {
  asio::io_context ctx;
  Side a("Alpha"), b("Bravo");
  pair(a, b);
  for (Side* side : {&a, &b})
    side->config.cables = std::make_shared<CableTransport>(cable::Cables(key_of(*side)));
  const uint16_t port = free_udp_port();
  auto ran_a = start_task(ctx, run_endpoint(a.config, a.net, loopback_options(port)));
  auto ran_b = start_task(ctx, run_endpoint(b.config, b.net, loopback_options(port)));
  auto link_to = [](Side& from, Side& to) -> std::optional<Link> {
    auto standing = from.net->peers().standing(to.net->id());
    return standing ? standing->link : std::nullopt;
  };
  ASSERT_TRUE(run_until(ctx, [&] { return link_to(a, b) && link_to(b, a); }, 30s));
  EXPECT_FALSE(link_to(a, b)->cable);
  EXPECT_EQ(link_to(a, b)->direct, true);

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::vector<async::TaskHandle> pumps;
  for (auto [side, fd] : {std::pair{&a, fds[0]}, std::pair{&b, fds[1]}}) {
    const auto& cables = std::static_pointer_cast<CableTransport>(side->config.cables)->cables();
    auto stream = cable::fd_stream(fd, ctx.get_executor());
    ASSERT_TRUE(stream);
    pumps.push_back(async::spawn(ctx.get_executor(), cable::pump_cable(cables, std::move(*stream), cables.take_number())));
  }
  auto on_cable = [&](Side& from, Side& to) {
    auto link = link_to(from, to);
    auto connection = from.net->peers().connection_of(to.net->id());
    return link && link->cable && connection &&
           connection->remote_address().kind == marrowvane_transport::RemoteAddr::Kind::Extra;
  };
  EXPECT_TRUE(run_until(ctx, [&] { return on_cable(a, b) && on_cable(b, a); }, 30s));

  for (auto& p : pumps) p.abort();
  a.events.reset();
  b.events.reset();
  EXPECT_TRUE(run_until(ctx, [&] {
    return ran_a.done() && ran_b.done() && std::all_of(pumps.begin(), pumps.end(), [](auto& p) { return p.is_finished(); });
  }, 10s));
  // The sessions of the cut connection and of the one over the cable end too, letting go of
  // the network objects, before the loop they run on goes.
  EXPECT_TRUE(run_until(ctx, [&] { return a.net.use_count() == 1 && b.net.use_count() == 1; }, 10s))
      << a.net.use_count() << " and " << b.net.use_count() << " holders";
}

TEST(EndpointTask, AFailedBindSaysOnlyThatNetworkingCannotStart) {
  asio::io_context ctx;
  Side a("Alpha");
  auto options = loopback_options(free_udp_port());
  // An address of no interface here: binding fails without a packet sent.
  options.bind = marrowvane_transport::SocketAddr::v4_addr({192, 0, 2, 1}, 0);
  auto ran = start_task(ctx, run_endpoint(a.config, a.net, options));
  ASSERT_TRUE(run_until(ctx, [&] { return ran.done(); }, 10s));
  std::vector<NetEvent> all;
  while (auto e = a.events->try_recv()) all.push_back(std::move(*e));
  ASSERT_EQ(all.size(), 1u);
  auto* failed = all[0].get_if<NetEvent::NetworkFailed>();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.starts_with("cannot start networking: ")) << failed->error;
  EXPECT_GT(failed->error.size(), std::string_view("cannot start networking: ").size());
}

TEST(EndpointTask, RelayOnlyAnnouncesNothingAndReportsPortZero) {
  EnvVar relay_only_on("MARROWVANE_RELAY_ONLY", "1");
  asio::io_context ctx;
  Side a("Alpha");
  // Nothing listens there, so the relay is tried and refused on loopback.
  a.config.relay = " https://127.0.0.1:9 ";
  const uint16_t port = free_udp_port();
  auto listener = discovery::bind_discovery_socket(port);
  ASSERT_TRUE(listener) << listener.error().chain();
  auto ran = start_task(ctx, run_endpoint(a.config, a.net, loopback_options(port)));
  std::optional<NetEvent::Listening> listening;
  std::optional<NetEvent::RelayStatus> relay;
  run_until(ctx, [&] {
    while (auto e = a.events->try_recv()) {
      if (auto* l = e->get_if<NetEvent::Listening>()) listening = *l;
      if (auto* r = e->get_if<NetEvent::RelayStatus>()) relay = *r;
    }
    return listening && relay;
  }, 10s);
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->port, 0);
  // The configured relay is listed, and not connected.
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->relay, "https://127.0.0.1:9/");
  EXPECT_FALSE(relay->connected);
  EXPECT_EQ(a.net->relay(), std::nullopt);

  // Announcements would come every 50 ms; none does.
  run_until(ctx, [] { return false; }, 1s);
  pollfd p{*listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(*listener);
  a.events.reset();
  EXPECT_TRUE(run_until(ctx, [&] { return ran.done(); }, 10s));
}

}  // namespace
}  // namespace marrowvane_net
