// Two real copies of the program in two network namespaces that cannot exchange UDP, paired, each
// naming a relay process as its `relay_url`: they connect by key through the relay, the relay
// status says connected and the link is not direct. With MARROWVANE_RELAY_ONLY=1 on one, no UDP
// leaves it at all. Behind home routers they go on from the relay to a direct path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>

#include "app/two_computers.h"
#include "relay/nat_network.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::Computer;
using marrowvane_test::Env;
using marrowvane_test::eventually;
using marrowvane_test::NatNetwork;
using marrowvane_test::Place;
using marrowvane_test::Program;
using marrowvane_test::TwoComputers;

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Drops every UDP datagram on the namespace's link to the other, counting those sent.
bool block_udp(const std::string& netns, const std::string& link) {
  const std::string rules = "table inet mvrelay {\n"
                            " chain out { type filter hook output priority 0; oifname \"" + link +
                            "\" meta l4proto udp counter drop; }\n"
                            " chain in { type filter hook input priority 0; iifname \"" + link +
                            "\" meta l4proto udp drop; }\n"
                            "}\n";
  // The rules go in on nft's standard input: no file is left behind.
  FILE* nft = ::popen(("ip netns exec " + netns + " nft -f - >/dev/null 2>&1").c_str(), "w");
  if (nft == nullptr) return false;
  std::fputs(rules.c_str(), nft);
  return ::pclose(nft) == 0;
}

// UDP datagrams the namespace tried to send to the other so far.
long udp_sent(const std::string& netns) {
  auto listing = output_of("ip netns exec " + netns + " nft list chain inet mvrelay out 2>/dev/null");
  std::smatch m;
  if (!std::regex_search(listing, m, std::regex(R"(counter packets (\d+))"))) return -1;
  return std::stol(m[1]);
}

// Both paired, each naming `relay` as its own; with `peer_relay_known` each also knows the other's
// relay, as after a session through it.
void write_settings(const TwoComputers& desk, const std::string& relay, bool peer_relay_known = true) {
  for (const Computer* c : {&desk.a, &desk.b}) {
    const Computer& other = c == &desk.a ? desk.b : desk.a;
    auto config = marrowvane_core::config::Config::default_();
    config.device_id = c->id;
    config.device_name = c->name;
    config.welcome_done = true;
    config.relay_url = relay;
    config.paired[other.id] = marrowvane_core::config::Paired{
        .name = other.name, .relay = peer_relay_known ? std::optional(relay) : std::nullopt, .since = 1};
    marrowvane_core::config::write_config(config, c->config, 0);
  }
}

// The relay program on the small internet's server address, at `port`.
std::unique_ptr<Program> relay_on_the_internet(const NatNetwork& net, const TwoComputers& desk, int port) {
  const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
  return std::make_unique<Program>(
      desk.dir(), desk.dir() / "relay.out", std::vector<std::string>{"--listen", "20.0.0.1:" + std::to_string(port)},
      Env{}, Place{.netns = net.inet(), .program = std::string(bin_dir ? bin_dir : ".") + "/relay/marrowvane-relay"});
}

TEST(ComputersThroughARelay, ConnectByKeyThroughTheRelayAndRelayOnlySendsNoUdp) {
  for (bool relay_only : {false, true}) {
    SCOPED_TRACE(relay_only ? "Bravo relay-only" : "both with UDP");
    TwoComputers desk(relay_only ? "rlo" : "rlu", relay_only ? "10.79.40" : "10.79.39");
    if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
    if (!block_udp(desk.network().b(), desk.network().link_b())) GTEST_SKIP() << "nftables cannot be used here";
    const std::string relay = "http://" + desk.network().address_a() + ":8088/";
    write_settings(desk, relay);

    const char* bin_dir = std::getenv("MARROWVANE_TEST_BIN_DIR");
    Program relay_server(desk.dir(), desk.dir() / "relay.out",
                         {"--listen", desk.network().address_a() + ":8088", "--stun", "0"}, {},
                         Place{.netns = desk.network().a(),
                               .program = std::string(bin_dir ? bin_dir : ".") + "/relay/marrowvane-relay"});
    ASSERT_TRUE(relay_server.says("port 8088")) << relay_server.out();

    const Computer &a = desk.a, &b = desk.b;
    Program alpha_core(a.config, desk.out_of(a), {"--serve"}, {},
                       Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = a.netns});
    Env b_env;
    if (relay_only) b_env.emplace_back("MARROWVANE_RELAY_ONLY", "1");
    Program bravo_core(b.config, desk.out_of(b), {"--serve"}, b_env,
                       Place{.unset = relay_only ? std::vector<std::string>{} : std::vector<std::string>{"MARROWVANE_RELAY_ONLY"},
                             .netns = b.netns});
    auto alpha = TwoComputers::window_on(a), bravo = TwoComputers::window_on(b);
    ASSERT_TRUE(alpha && bravo) << desk.outputs();

    auto relay_connected = [&](marrowvane::CoreHandle& w) {
      auto view = w.view();
      return view && view->status.relay && view->status.relay->second && view->status.relay->first == relay;
    };
    EXPECT_TRUE(eventually([&] { return relay_connected(*alpha) && relay_connected(*bravo); }, 20s)) << desk.outputs();
    auto relayed = [&](marrowvane::CoreHandle& w, const std::string& peer) {
      auto view = w.view();
      if (!view) return false;
      auto link = view->status.connected.find(peer);
      return link != view->status.connected.end() && link->second.direct == false;
    };
    ASSERT_TRUE(eventually([&] { return relayed(*alpha, b.id) && relayed(*bravo, a.id); }, 30s))
        << desk.outputs() << relay_server.out();

    const long sent = udp_sent(b.netns);
    if (relay_only)
      EXPECT_EQ(sent, 0) << "a relay-only computer sent UDP";
    else
      EXPECT_GT(sent, 0) << "the counter sees UDP that an ordinary computer sends";
  }
}

// Behind home routers that masquerade and drop new flows from outside, the two connect by key
// through the relay, then punch through both routers and go direct within the same session.
TEST(ComputersBehindRouters, ConnectThroughTheRelayThenGoDirectInTheSameSession) {
  NatNetwork net("mvq");
  if (!net.ok()) GTEST_SKIP() << net.why();
  TwoComputers desk("rpu", "10.79.41");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.a.netns = net.peer(NatNetwork::A);
  desk.b.netns = net.peer(NatNetwork::B);
  const std::string relay = "http://20.0.0.1:8089/";
  write_settings(desk, relay);

  auto relay_server = relay_on_the_internet(net, desk, 8089);
  ASSERT_TRUE(relay_server->says("port 8089")) << relay_server->out();
  const Computer &a = desk.a, &b = desk.b;
  Program alpha_core(a.config, desk.out_of(a), {"--serve"}, {}, Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = a.netns});
  Program bravo_core(b.config, desk.out_of(b), {"--serve"}, {}, Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = b.netns});
  auto alpha = TwoComputers::window_on(a), bravo = TwoComputers::window_on(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();

  // Whether the window shows the peer connected, and how: none when it is not connected.
  auto link_to = [](marrowvane::CoreHandle& w, const std::string& peer) -> std::optional<std::optional<bool>> {
    auto view = w.view();
    if (!view) return std::nullopt;
    auto link = view->status.connected.find(peer);
    if (link == view->status.connected.end()) return std::nullopt;
    return link->second.direct;
  };
  auto relay_connected = [&](marrowvane::CoreHandle& w) {
    auto view = w.view();
    return view && view->status.relay && view->status.relay->second && view->status.relay->first == relay;
  };
  EXPECT_TRUE(eventually([&] { return relay_connected(*alpha) && relay_connected(*bravo); }, 20s)) << desk.outputs();
  const auto relays_at = std::chrono::steady_clock::now();
  // Neither knows an address of the other: the session can only begin through the relay. It may
  // have gone direct before the window first shows it (the punch takes a fraction of a second).
  std::optional<std::optional<bool>> first;
  ASSERT_TRUE(eventually([&] { return (first = link_to(*alpha, b.id)).has_value(); }, 40s))
      << desk.outputs() << relay_server->out();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - relays_at);
  std::printf("the session first shows as %s, %lld ms after both relays\n",
              *first == std::optional<bool>(false) ? "relayed" : "direct", static_cast<long long>(took.count()));
  // A dial made before a relay was there earns no back-off, and a relay's arrival dials at once:
  // no wait for a back-off or the next round of dials.
  EXPECT_LT(took, 3s) << desk.outputs();
  // From here on the session must not end: the peer stays connected while the link turns direct.
  bool dropped = false;
  EXPECT_TRUE(eventually(
      [&] {
        auto at_a = link_to(*alpha, b.id);
        if (!at_a) dropped = true;
        return at_a == std::optional<std::optional<bool>>(true) &&
               link_to(*bravo, a.id) == std::optional<std::optional<bool>>(true);
      },
      30s))
      << desk.outputs();
  EXPECT_FALSE(dropped) << "the session ended on the way to the direct path\n" << desk.outputs();
  // The dialling core moved its connection off the relay: one session, first relayed.
  const auto logs = marrowvane_test::slurp(a.config / "cache" / "marrowvane.log") +
                    marrowvane_test::slurp(b.config / "cache" / "marrowvane.log");
  EXPECT_NE(logs.find("the connection through " + relay + " now runs directly to 20."), std::string::npos) << logs;
}

// Two computers paired before either named a relay (so neither knows the other's) are each given
// the same relay in the settings, which the running endpoint takes only at the next start, and
// are then carried behind two routers that keep them apart: each looks for the other at its own
// relay, and they connect there by key.
TEST(ComputersBehindRouters, PairedWithoutARelayMeetAtTheRelayBothNameLater) {
  NatNetwork net("mvn");
  if (!net.ok()) GTEST_SKIP() << net.why();
  TwoComputers desk("rpn", "10.79.42");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.a.netns = net.peer(NatNetwork::A);
  desk.b.netns = net.peer(NatNetwork::B);
  const std::string relay = "http://20.0.0.1:8090/";
  write_settings(desk, "", false);

  auto relay_server = relay_on_the_internet(net, desk, 8090);
  ASSERT_TRUE(relay_server->says("port 8090")) << relay_server->out();
  const Computer &a = desk.a, &b = desk.b;
  const Env env{{"MARROWVANE_LOG", "info,marrowvane_core::net=debug"}};
  auto start = [&](const Computer& c) {
    return std::make_unique<Program>(c.config, desk.out_of(c), std::vector<std::string>{"--serve"}, env,
                                     Place{.unset = {"MARROWVANE_RELAY_ONLY"}, .netns = c.netns});
  };
  auto alpha_core = start(a), bravo_core = start(b);
  auto alpha = TwoComputers::window_on(a), bravo = TwoComputers::window_on(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();

  // The user names the relay on both. The running endpoint keeps what it started with, and the
  // status says so: the settings page shows "restart to apply" while the two differ.
  for (auto* w : {alpha.get(), bravo.get()}) w->change_config([&](marrowvane_core::config::Config& c) { c.relay_url = relay; });
  auto waits_for_restart = [&](marrowvane::CoreHandle& w) {
    auto view = w.view();
    return view && view->config.relay_url == relay && view->status.relay_setting.empty();
  };
  ASSERT_TRUE(eventually([&] { return waits_for_restart(*alpha) && waits_for_restart(*bravo); }, 20s)) << desk.outputs();
  for (const Computer* c : {&a, &b}) {
    ASSERT_TRUE(eventually([&] { return TwoComputers::saved(*c).relay_url == relay; }, 20s)) << desk.outputs();
    const auto paired = TwoComputers::saved(*c).paired;
    const Computer& other = c == &a ? b : a;
    ASSERT_EQ(paired.count(other.id), 1u);
    EXPECT_EQ(paired.at(other.id).relay, std::nullopt) << "the peer's relay is unknown";
  }

  alpha.reset();
  bravo.reset();
  alpha_core.reset();
  bravo_core.reset();
  alpha_core = start(a);
  bravo_core = start(b);
  alpha = TwoComputers::window_on(a);
  bravo = TwoComputers::window_on(b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  auto started_with_relay = [&](marrowvane::CoreHandle& w) {
    auto view = w.view();
    return view && view->status.relay_setting == relay && view->status.relay && view->status.relay->second &&
           view->status.relay->first == relay;
  };
  EXPECT_TRUE(eventually([&] { return started_with_relay(*alpha) && started_with_relay(*bravo); }, 20s))
      << desk.outputs();
  auto connected = [](marrowvane::CoreHandle& w, const std::string& peer) {
    auto view = w.view();
    return view && view->status.connected.count(peer) > 0;
  };
  ASSERT_TRUE(eventually([&] { return connected(*alpha, b.id) && connected(*bravo, a.id); }, 40s))
      << desk.outputs() << relay_server->out();
  // Neither knew an address or a relay of the other: the dial went to this computer's own relay.
  const auto logs = marrowvane_test::slurp(a.config / "cache" / "marrowvane.log") +
                    marrowvane_test::slurp(b.config / "cache" / "marrowvane.log");
  EXPECT_NE(logs.find("this computer's relay " + relay), std::string::npos) << logs;
}

}  // namespace
