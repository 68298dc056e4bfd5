// Port mapping, outside addresses and the home relay's return, in a small internet of network
// namespaces: home routers that masquerade and drop new flows from outside, one of them running
// miniupnpd (UPnP IGD, NAT-PMP and PCP), and a relay on the "internet".
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay/nat_network.h"
#include "relay/server.h"
#include "support/ending_thread.h"
#include "support/temp_dir.h"
#include "transport/nat/mapper.h"
#include "transport/nat/natpmp.h"
#include "transport/nat/pcp.h"
#include "transport/nat/upnp.h"
#include "transport/quic.h"
#include "transport/relay/home.h"
#include "transport/relay/link.h"
#include "transport/relay/lookup.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::nat;
using marrowvane_relay::RelayServer;
using marrowvane_relay::ServerOptions;
using marrowvane_test::NatNetwork;

constexpr std::string_view kZone = "relay.example.com";

bool nat_within(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A UDP socket bound to all addresses of the namespace it is made in.
struct UdpSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  UdpSocket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd); }
  bool receives(std::string_view text, int wait_ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return false;
    char buf[256];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == text;
  }
};

void send_udp(const SocketAddr& to, std::string_view text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  std::memcpy(&a.sin_addr, to.ip.data(), 4);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

class NatNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net_.ok()) GTEST_SKIP() << net_.why();
  }
  // The relay on the internet, with STUN on its usual port and DNS for the zone.
  void start_relay() {
    NatNetwork::run_in(net_.inet(), [&] {
      ServerOptions o;
      o.listen = "20.0.0.1:0";
      o.dns_port = 0;
      o.zone = std::string(kZone);
      relay_ = RelayServer::start(o).value();
    });
    relay_url_ = fmt::format("http://20.0.0.1:{}", relay_->port());
  }
  std::optional<relay::AddressRecord> record_of(const relay::Key& key) {
    std::optional<relay::AddressRecord> found;
    NatNetwork::run_in(net_.inet(), [&] {
      found = relay::lookup_record(SocketAddr::v4_addr({20, 0, 0, 1}, relay_->dns_port()), kZone, key,
                                   std::chrono::milliseconds(300));
    });
    return found;
  }

  NatNetwork net_{"mvn"};
  marrowvane_test::TempDir folder_{"mv-nat"};
  std::unique_ptr<RelayServer> relay_;
  std::string relay_url_;
};

TEST_F(NatNamespaces, EachProtocolMapsRenewsAndDeletesAtTheRouter) {
  ASSERT_TRUE(net_.start_mapping_router(NatNetwork::A, folder_.path())) << "miniupnpd did not start";
  const auto outside = SocketAddr::parse(NatNetwork::outside_address(NatNetwork::A) + ":0").value();
  for (auto protocol : {MapProtocol::Pcp, MapProtocol::NatPmp, MapProtocol::Upnp}) {
    SCOPED_TRACE(std::string(protocol_name(protocol)));
    std::unique_ptr<UdpSocket> endpoint;
    std::unique_ptr<PortMapper> mapper;
    NatNetwork::run_in(net_.peer(NatNetwork::A), [&] {
      endpoint = std::make_unique<UdpSocket>();
      MapperOptions o;
      o.port = endpoint->port;
      o.lifetime = std::chrono::seconds(4);
      if (protocol == MapProtocol::Pcp) o.protocols.push_back(std::make_unique<PcpMapper>());
      if (protocol == MapProtocol::NatPmp) o.protocols.push_back(std::make_unique<NatPmpMapper>());
      if (protocol == MapProtocol::Upnp) o.protocols.push_back(std::make_unique<UpnpMapper>());
      mapper = std::make_unique<PortMapper>(std::move(o));
    });
    mapper->map_now();
    ASSERT_TRUE(nat_within([&] { return mapper->mapping().has_value(); }));
    auto mapping = *mapper->mapping();
    EXPECT_EQ(mapping.protocol, protocol);
    // The router's outside address was learned, not this computer's LAN one.
    auto external = mapping.external;
    external.port = 0;
    EXPECT_EQ(external, outside);
    const auto port_text = std::to_string(mapping.external.port);
    EXPECT_NE(net_.forwarding_rules(NatNetwork::A).find(port_text), std::string::npos);
    // From the internet, the mapped port reaches the endpoint through the router's firewall.
    bool reached = false;
    for (int i = 0; i < 10 && !reached; ++i) {
      NatNetwork::run_in(net_.inet(), [&] { send_udp(mapping.external, "hello"); });
      reached = endpoint->receives("hello", 200);
    }
    EXPECT_TRUE(reached);
    // Renewed at half its lifetime, at the same outside port.
    ASSERT_TRUE(nat_within([&] { return mapper->grants() >= 2; }));
    EXPECT_EQ(mapper->mapping()->external, mapping.external);
    mapper.reset();
    EXPECT_EQ(net_.forwarding_rules(NatNetwork::A).find(port_text), std::string::npos)
        << net_.forwarding_rules(NatNetwork::A);
    bool still = false;
    NatNetwork::run_in(net_.inet(), [&] { send_udp(mapping.external, "again"); });
    still = endpoint->receives("again", 300);
    EXPECT_FALSE(still);
  }
}

TEST_F(NatNamespaces, WithoutAMappingRouterEveryProtocolGivesUp) {
  std::unique_ptr<PortMapper> mapper;
  std::atomic<int> news{0};
  NatNetwork::run_in(net_.peer(NatNetwork::B), [&] {
    MapperOptions o;
    o.port = 4242;
    o.timeout = std::chrono::milliseconds(500);
    o.changed = [&](const std::optional<Mapping>&) { ++news; };
    mapper = std::make_unique<PortMapper>(std::move(o));
  });
  mapper->map_now();
  // PCP, NAT-PMP and UPnP each give up; nothing was mapped, so nothing changed.
  EXPECT_TRUE(nat_within([&] { return mapper->attempts() > 0; }));
  EXPECT_FALSE(mapper->mapping());
  EXPECT_EQ(news, 0);
  EXPECT_EQ(mapper->grants(), 0u);
}

TEST_F(NatNamespaces, ThePublishedRecordHoldsTheOutsideAddressesOnly) {
  ASSERT_TRUE(net_.start_mapping_router(NatNetwork::A, folder_.path())) << "miniupnpd did not start";
  start_relay();
  std::shared_ptr<Endpoint> endpoint;
  QuicConfig config;
  config.secret_key.assign(32, 21);
  config.alpns = {"mv-test"};
  config.bind = SocketAddr::v4_addr({0, 0, 0, 0}, 0);
  config.relays = {relay_url_};
  NatNetwork::run_in(net_.peer(NatNetwork::A), [&] { endpoint = bind_quic(config).value(); });
  const uint16_t port = endpoint->local_addresses().at(0).port;
  ASSERT_TRUE(nat_within([&] {
    auto now = endpoint->home_relays().get();
    return !now.list.empty() && now.list[0].state == HomeRelay::State::Connected;
  })) << endpoint->home_relays().get().list.at(0).last_failure.value_or("");
  auto key = relay::prove(config.secret_key, relay::Challenge{}, {}).value().key;
  // The record comes first with the home relay alone, then with the outside address that STUN
  // and the router's mapping found: the router keeps the endpoint's port for both.
  const auto outside = SocketAddr::parse(fmt::format("{}:{}", NatNetwork::outside_address(NatNetwork::A), port)).value();
  std::optional<relay::AddressRecord> record;
  ASSERT_TRUE(nat_within([&] {
    record = record_of(key);
    return record && !record->addresses.empty();
  })) << (record ? "a record without addresses" : "no record") << "; STUN answers: " << relay_->metrics().stun_answers
      << ", records: " << relay_->metrics().records << "\n"
      << net_.forwarding_rules(NatNetwork::A);
  EXPECT_EQ(record->relay, relay_url_);
  EXPECT_EQ(record->addresses, std::vector<SocketAddr>{outside});
  // STUN may find the outside address before the router's mapping is in place: the same
  // address, so the record can come first.
  EXPECT_TRUE(nat_within([&] {
    return net_.forwarding_rules(NatNetwork::A).find(fmt::format("192.168.1.2:{}", port)) != std::string::npos;
  })) << net_.forwarding_rules(NatNetwork::A);
  // The router gets a new outside address; once the endpoint is told of a change, it learns,
  // maps and publishes again.
  ASSERT_TRUE(net_.change_outside_address(NatNetwork::A, "20.1.0.9"));
  network_changed(*endpoint);
  const auto moved = SocketAddr::parse(fmt::format("20.1.0.9:{}", port)).value();
  EXPECT_TRUE(nat_within([&] {
    record = record_of(key);
    return record && record->addresses == std::vector<SocketAddr>{moved};
  })) << (record ? fmt::format("{} addresses, the first {}", record->addresses.size(),
                               record->addresses.empty() ? "" : record->addresses[0].to_string())
                 : "no record");

  asio::io_context ctx;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { co_await endpoint->close(); }, asio::detached);
  ctx.run();
  // Closing the endpoint deletes the mapping at the router before it returns.
  EXPECT_EQ(net_.forwarding_rules(NatNetwork::A).find(fmt::format("192.168.1.2:{}", port)), std::string::npos)
      << net_.forwarding_rules(NatNetwork::A);
}

TEST_F(NatNamespaces, AnOutsideAddressChangeBringsTheHomeRelayBackByItself) {
  start_relay();
  
  marrowvane_core::async::Watch<HomeRelays> state_a, state_b;
  std::atomic<int> arrived{0};
  auto options = [&](uint8_t seed) {
    relay::HomeOptions o;
    o.relays = {relay_url_};
    o.secret_key.assign(32, seed);
    o.link.timeout = std::chrono::seconds(3);
    o.first_retry = std::chrono::milliseconds(1000);
    return o;
  };
  relay::HomeCallbacks at_b;
  at_b.packet = [&](const std::string&, const relay::Key&, std::span<const uint8_t>) { ++arrived; };
  std::unique_ptr<relay::HomeRelayClient> a, b;
  NatNetwork::run_in(net_.peer(NatNetwork::A), [&] { a = std::make_unique<relay::HomeRelayClient>(options(31), state_a, relay::HomeCallbacks{}); });
  NatNetwork::run_in(net_.peer(NatNetwork::B), [&] { b = std::make_unique<relay::HomeRelayClient>(options(32), state_b, at_b); });
  auto connected = [](const marrowvane_core::async::Watch<HomeRelays>& w) {
    auto now = w.get();
    return !now.list.empty() && now.list[0].state == HomeRelay::State::Connected;
  };
  ASSERT_TRUE(nat_within([&] { return connected(state_a) && connected(state_b); }));
  auto key_b = relay::prove(std::vector<uint8_t>(32, 32), relay::Challenge{}, {}).value().key;
  // A session in progress: a packet every 50 ms from a to b through the relay.
  std::atomic<bool> talking{true};
  marrowvane_test::EndingThread session(
      [&] {
        const std::vector<uint8_t> packet(100, 7);
        while (talking) {
          a->send(key_b, packet);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      },
      [&] { talking = false; });
  ASSERT_TRUE(nat_within([&] { return arrived > 5; }));
  // A connection that lasted a while is taken up again at once once cut; one cut straight
  // after it was made waits out its back-off.
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  const uint64_t connections = relay_->metrics().connections;
  ASSERT_TRUE(net_.change_outside_address(NatNetwork::A, "20.1.0.7"));
  auto changed_at = std::chrono::steady_clock::now();
  // The router forgot the flow: the next packet on it is answered with a reset, and the client
  // connects again at once, without any network change seen on its own computer.
  ASSERT_TRUE(nat_within([&] { return relay_->metrics().connections > connections && connected(state_a); },
                         std::chrono::seconds(20)));
  auto back = std::chrono::steady_clock::now() - changed_at;
  int before = arrived;
  EXPECT_TRUE(nat_within([&] { return arrived > before + 5; }));
  talking = false;
  session.join();
  std::printf("home relay back %.0f ms after the router's outside address changed\n",
              std::chrono::duration<double, std::milli>(back).count());
  RecordProperty("home_relay_return_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
}

}  // namespace
