// Port mapping without a router: the PCP MAP request and the checks on the router's answers,
// the default gateway read from the kernel's route table, the outside addresses chosen for the
// record, and the mapper's order of protocols, renewal and deletion, with scripted protocols.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "transport/nat/gateway.h"
#include "transport/nat/mapper.h"
#include "transport/nat/natpmp.h"
#include "transport/nat/outside.h"
#include "transport/nat/pcp.h"
#include "transport/nat/upnp.h"

namespace {

using namespace marrowvane_transport;
using namespace marrowvane_transport::nat;

SocketAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) { return SocketAddr::v4_addr({a, b, c, d}, port); }

PcpMapRequest sample_request() {
  PcpMapRequest r;
  r.client = v4(192, 168, 1, 20, 4242);
  for (size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = static_cast<uint8_t>(0xa0 + i);
  r.lifetime = 7200;
  return r;
}

// The answer a router would give to `r`, granting 203.0.113.5:50000 for an hour.
std::vector<uint8_t> granted(const PcpMapRequest& r) {
  // The answer starts as a copy of the request's own bytes, so its nonce, protocol and internal
  // port already match the request.
  auto req = pcp_map_request(r);
  std::vector<uint8_t> a(req.begin(), req.end());
  // 0x81 is MAP (1) with the answer bit 0x80 set. Byte 3 is the result code, and 0 means success.
  a[1] = 0x81;
  a[2] = 0;
  a[3] = 0;
  a[4] = 0, a[5] = 0, a[6] = 0x0e, a[7] = 0x10;  // 3600 s
  std::memset(a.data() + 8, 0, 16);               // epoch and reserved
  a[42] = 50000 >> 8, a[43] = 50000 & 0xff;
  a[56] = 203, a[57] = 0, a[58] = 113, a[59] = 5;
  return a;
}

TEST(PcpMap, RequestIsSixtyBytesInNetworkOrder) {
  auto r = sample_request();
  auto b = pcp_map_request(r);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b[0], 2);  // version
  EXPECT_EQ(b[1], 1);  // MAP, asked
  // The lifetime is big-endian in bytes 4–7.
  EXPECT_EQ((b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]), 7200);
  // The client appears as an IPv4-mapped IPv6 address in bytes 8–23, and the 12-byte nonce follows
  // at 24–35.
  const uint8_t client[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20};
  EXPECT_EQ(std::memcmp(b.data() + 8, client, 16), 0);
  EXPECT_EQ(std::memcmp(b.data() + 24, r.nonce.data(), 12), 0);
  EXPECT_EQ(b[36], 17);  // UDP
  // Byte 36 holds the protocol and bytes 40–41 the internal port.
  EXPECT_EQ((b[40] << 8 | b[41]), 4242);
  // No suggestion: any port at any IPv4 address.
  EXPECT_EQ((b[42] << 8 | b[43]), 0);
  const uint8_t any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data() + 44, any, 16), 0);

  // A suggestion fills both the outside port and the IPv4 part of the suggested address.
  r.suggested = v4(203, 0, 113, 5, 50000);
  b = pcp_map_request(r);
  EXPECT_EQ((b[42] << 8 | b[43]), 50000);
  EXPECT_EQ(b[56], 203);
}

TEST(PcpMap, ReadsAGrantedMapping) {
  auto r = sample_request();
  auto answer = read_pcp_map_answer(granted(r), r);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(answer->external, v4(203, 0, 113, 5, 50000));
  EXPECT_EQ(answer->lifetime, 3600u);
}

// Each case spoils one field of a granted answer, and the error chain must contain the case's
// phrase. 1104 is a multiple of four, so that case fails on its length alone. Byte 30 lies inside
// the nonce, and 6 in byte 36 is TCP.
TEST(PcpMap, RefusesAnswersThatAreNotAGrantForThisRequest) {
  auto r = sample_request();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"short", [](auto& a) { a.resize(40); }, "bytes"},
      {"too long", [](auto& a) { a.resize(1104); }, "bytes"},
      {"not a multiple of four", [](auto& a) { a.push_back(0); }, "bytes"},
      {"other version", [](auto& a) { a[0] = 0; }, "version 0"},
      {"a request, not an answer", [](auto& a) { a[1] = 0x01; }, "not a MAP answer"},
      {"a PEER answer", [](auto& a) { a[1] = 0x82; }, "not a MAP answer"},
      {"another nonce", [](auto& a) { a[30] ^= 1; }, "another request"},
      {"another protocol", [](auto& a) { a[36] = 6; }, "another port"},
      {"another internal port", [](auto& a) { a[41] ^= 1; }, "another port"},
      {"refused", [](auto& a) { a[3] = 8; }, "NO_RESOURCES"},
      {"refused with an unknown code", [](auto& a) { a[3] = 200; }, "unknown"},
      {"no lifetime", [](auto& a) { std::memset(a.data() + 4, 0, 4); }, "no time"},
      {"no outside port", [](auto& a) { a[42] = a[43] = 0; }, "no outside address"},
      {"no outside address", [](auto& a) { std::memset(a.data() + 56, 0, 4); }, "no outside address"},
  };
  // Each case starts from a fresh grant, so only one field is wrong at a time.
  for (const auto& c : cases) {
    auto a = granted(r);
    c.spoil(a);
    auto answer = read_pcp_map_answer(a, r);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_NE(answer.error().chain().find(c.says), std::string::npos) << c.what << ": " << answer.error().chain();
  }
}

// A lifetime of 0 asks for deletion. An answer with zero lifetime, port and address is refused for
// a normal request but accepted for this one.
TEST(PcpMap, ADeletionAnswerCarriesNoLifetime) {
  auto r = sample_request();
  r.lifetime = 0;
  auto a = granted(r);
  std::memset(a.data() + 4, 0, 4);
  a[42] = a[43] = 0;
  std::memset(a.data() + 56, 0, 4);
  EXPECT_TRUE(read_pcp_map_answer(a, r));
}

// read_natpmp_address returns the public address with port 0. A nonzero result code, or a
// zero-initialised response, gives nothing.
TEST(NatPmpAnswer, ChecksTypeResultPortAndGrant) {
  natpmpresp_t address{};
  address.type = NATPMP_RESPTYPE_PUBLICADDRESS;
  const uint8_t ip[4] = {198, 51, 100, 7};
  std::memcpy(&address.pnu.publicaddress.addr, ip, 4);
  auto outside = read_natpmp_address(address);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, v4(198, 51, 100, 7, 0));
  address.resultcode = 3;
  EXPECT_FALSE(read_natpmp_address(address));
  natpmpresp_t no_address{};
  EXPECT_FALSE(read_natpmp_address(no_address));

  // The fields are private port, mapped public port and lifetime, in that order. The mapping joins
  // the public address from the earlier answer with port 40000.
  natpmpresp_t m{};
  m.type = NATPMP_RESPTYPE_UDPPORTMAPPING;
  m.pnu.newportmapping = {4242, 40000, 7200};
  auto mapping = read_natpmp_mapping(m, 4242, *outside);
  ASSERT_TRUE(mapping);
  EXPECT_EQ(mapping->external, v4(198, 51, 100, 7, 40000));
  EXPECT_EQ(mapping->lifetime, std::chrono::seconds(7200));
  EXPECT_FALSE(read_natpmp_mapping(m, 4243, *outside));  // another port's
  auto tcp = m;
  tcp.type = NATPMP_RESPTYPE_TCPPORTMAPPING;
  EXPECT_FALSE(read_natpmp_mapping(tcp, 4242, *outside));
  auto refused = m;
  refused.resultcode = 4;
  EXPECT_FALSE(read_natpmp_mapping(refused, 4242, *outside));
  // Port 0 with lifetime 0 is refused unless the last argument marks the response as the answer to
  // a deletion.
  auto nothing = m;
  nothing.pnu.newportmapping = {4242, 0, 0};
  EXPECT_FALSE(read_natpmp_mapping(nothing, 4242, *outside));
  EXPECT_TRUE(read_natpmp_mapping(nothing, 4242, *outside, true));  // a deletion's answer
}

// A URL counts only when it is plain http and its host is exactly the gateway's address, whatever
// its port. A longer address, a host name that begins with that address, user info before @,
// https, IPv6 and the empty string are all refused.
TEST(UpnpDevice, OnlyOneServedByTheGatewayCounts) {
  const auto gateway = v4(192, 168, 1, 1, 0);
  struct Case {
    const char* url;
    bool counts;
  };
  for (const auto& c : std::vector<Case>{{"http://192.168.1.1:5000/rootDesc.xml", true},
                                         {"http://192.168.1.1/desc", true},
                                         {"http://192.168.1.10:5000/rootDesc.xml", false},
                                         {"http://192.168.1.1.evil.example:5000/", false},
                                         {"http://192.168.1.1@10.0.0.5/", false},
                                         {"https://192.168.1.1:5000/", false},
                                         {"http://[fe80::1]:5000/", false},
                                         {"", false}})
    EXPECT_EQ(is_served_by(c.url, gateway), c.counts) << c.url;
}

// The table uses the kernel route-table format: addresses are hex in the kernel's byte order, and
// the flags are 0001 for up and 0002 for gateway. eth1's route is not a default route, and eth9
// has no up flag, so eth0 is the first that counts.
TEST(DefaultGateway, ReadsTheFirstUpDefaultRoute) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth9\t00000000\t0A0A0A0A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"  // not up
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  auto g = default_gateway_in(table);
  ASSERT_TRUE(g);
  // The hex value is copied byte for byte as it lies in memory, as the kernel writes it. On a
  // little-endian host C0 A8 01 01 gives 192.168.1.1.
  uint32_t expected = 0x0101A8C0;
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &expected, 4);
  EXPECT_EQ(*g, SocketAddr::v4_addr(ip, 0));
  // A header with no rows, a row whose gateway is not hex, and empty text all give no gateway.
  EXPECT_FALSE(default_gateway_in("Iface\tDestination\n"));
  EXPECT_FALSE(default_gateway_in("head\neth0 00000000 zz 0003 0 0 0 00000000\n"));
  EXPECT_FALSE(default_gateway_in(""));
}

TEST(OutsideAddresses, OutsideOnesOnlyAndStunOnlyWhenThePortWasKept) {
  Mapping mapped{MapProtocol::NatPmp, v4(198, 51, 100, 7, 40000), std::chrono::seconds(7200)};
  StunSeen kept{v4(198, 51, 100, 7, 5555), 5555};
  StunSeen moved{v4(198, 51, 100, 7, 6000), 5555};
  // The mapped address comes first. A STUN address is added only when the seen port equals the
  // port asked from, meaning the NAT kept the port, and it is then published with the endpoint's
  // own port 4242.
  EXPECT_EQ(outside_addresses(kept, mapped, 4242),
            (std::vector<SocketAddr>{v4(198, 51, 100, 7, 40000), v4(198, 51, 100, 7, 4242)}));
  EXPECT_EQ(outside_addresses(moved, mapped, 4242), (std::vector<SocketAddr>{v4(198, 51, 100, 7, 40000)}));
  EXPECT_EQ(outside_addresses(moved, std::nullopt, 4242), std::vector<SocketAddr>{});
  // A router behind another NAT maps to a LAN or shared address: never published.
  Mapping inner{MapProtocol::Pcp, v4(192, 168, 0, 2, 40000), std::chrono::seconds(7200)};
  StunSeen shared{v4(100, 64, 0, 9, 5555), 5555};
  EXPECT_EQ(outside_addresses(shared, inner, 4242), std::vector<SocketAddr>{});
  // The same address from both is told once.
  Mapping same{MapProtocol::Pcp, v4(198, 51, 100, 7, 4242), std::chrono::seconds(7200)};
  EXPECT_EQ(outside_addresses(kept, same, 4242), (std::vector<SocketAddr>{v4(198, 51, 100, 7, 4242)}));
  // Asked from the endpoint's own socket, the address seen is where that socket is reached,
  // whatever port the router gave it; a LAN address still is not.
  StunSeen own{v4(198, 51, 100, 7, 6000), 4242, true};
  EXPECT_EQ(outside_addresses(own, std::nullopt, 4242), std::vector<SocketAddr>{v4(198, 51, 100, 7, 6000)});
  StunSeen own_inside{v4(10, 0, 0, 3, 6000), 4242, true};
  EXPECT_EQ(outside_addresses(own_inside, std::nullopt, 4242), std::vector<SocketAddr>{});
}

TEST(OutsideAddresses, LoopbackEndpointsMapNothing) {
  EXPECT_EQ(mappable_port({SocketAddr::loopback_v4(4242)}), std::nullopt);
  EXPECT_EQ(mappable_port({SocketAddr::loopback_v6(4242)}), std::nullopt);
  EXPECT_EQ(mappable_port({SocketAddr::loopback_v4(1), v4(0, 0, 0, 0, 4242)}), 4242);
}

// A protocol whose answers the test scripts; it records what it was asked.
struct Script {
  // mutex guards calls, works and lifetime, which the mapper's thread and the test both touch.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<MapProtocol, bool> works;
  std::chrono::seconds lifetime{7200};
  void note(std::string call) {
    std::lock_guard g(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex);
    return calls;
  }
};

class ScriptedProtocol : public MappingProtocol {
 public:
  ScriptedProtocol(MapProtocol p, std::shared_ptr<Script> s) : p_(p), s_(std::move(s)) {}
  MapProtocol protocol() const override { return p_; }
  marrowvane_core::Result<Mapping> map(const MapRequest& r) override {
    std::lock_guard g(s_->mutex);
    s_->calls.push_back(fmt::format("map {} {}", protocol_name(p_), r.local.to_string()));
    // works[p_] reads false for any protocol the test never set, so only the protocols set true
    // answer.
    if (!s_->works[p_]) return marrowvane_core::fail("no answer");
    // The outside port is 40000 plus the protocol's value, which tells protocols apart by port.
    // The first mapper test expects 40002 for UPnP.
    return Mapping{p_, v4(198, 51, 100, 7, static_cast<uint16_t>(40000 + int(p_))), s_->lifetime};
  }
  marrowvane_core::Status unmap(const MapRequest&) override {
    s_->note(fmt::format("unmap {}", protocol_name(p_)));
    return {};
  }

 private:
  MapProtocol p_;
  std::shared_ptr<Script> s_;
};

bool mapped_within(const std::function<bool()>& done) {
  // Polls every 10 ms for at most 500 tries, about 5 s, and returns whether done holds at the end.
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

MapperOptions scripted(std::shared_ptr<Script> s) {
  MapperOptions o;
  o.port = 4242;
  o.gateway = [] { return v4(10, 0, 0, 1, 0); };
  o.local_toward = [](const SocketAddr&) -> marrowvane_core::Result<SocketAddr> { return v4(10, 0, 0, 2, 0); };
  for (auto p : {MapProtocol::Pcp, MapProtocol::NatPmp, MapProtocol::Upnp})
    o.protocols.push_back(std::make_unique<ScriptedProtocol>(p, s));
  o.first_retry = std::chrono::milliseconds(100);
  o.last_retry = std::chrono::milliseconds(100);
  return o;
}

// Only UPnP answers, with a 2 s lifetime. Two grants mean the first mapping plus one renewal,
// which the test expects at half the lifetime, about 1 s later.
TEST(PortMapper, FallsBackInOrderRenewsAtHalfAndDeletesWhenDropped) {
  auto s = std::make_shared<Script>();
  s->works[MapProtocol::Upnp] = true;
  s->lifetime = std::chrono::seconds(2);
  std::mutex m;
  std::vector<std::optional<Mapping>> news;
  auto o = scripted(s);
  o.changed = [&](const std::optional<Mapping>& now) {
    std::lock_guard g(m);
    news.push_back(now);
  };
  {
    PortMapper mapper(std::move(o));
    EXPECT_FALSE(mapper.mapping());
    mapper.map_now();
    ASSERT_TRUE(mapped_within([&] { return mapper.grants() >= 2; }));
    ASSERT_TRUE(mapper.mapping());
    EXPECT_EQ(mapper.mapping()->protocol, MapProtocol::Upnp);
    auto calls = s->seen();
    ASSERT_GE(calls.size(), 4u);
    // PCP and NAT-PMP fail, so the mapper falls through to UPnP.
    EXPECT_EQ(calls[0], "map PCP 10.0.0.2:4242");
    EXPECT_EQ(calls[1], "map NAT-PMP 10.0.0.2:4242");
    EXPECT_EQ(calls[2], "map UPnP IGD 10.0.0.2:4242");
    // The renewal goes to the protocol that holds the mapping.
    EXPECT_EQ(calls[3], "map UPnP IGD 10.0.0.2:4242");
  }
  // Leaving the scope destroyed the mapper, which deleted the mapping through UPnP, the protocol
  // that held it.
  EXPECT_EQ(s->seen().back(), "unmap UPnP IGD");
  std::lock_guard g(m);
  // A renewal at the same address is no news.
  ASSERT_EQ(news.size(), 1u);
  // The single report is UPnP's grant, at 40000 + 2.
  EXPECT_EQ(news[0]->external, v4(198, 51, 100, 7, 40002));
}

TEST(PortMapper, LosesTheMappingWhenNoProtocolAnswersAndTriesAgain) {
  auto s = std::make_shared<Script>();
  // Only PCP answers at first. The change callback counts each report that the mapping was lost.
  s->works[MapProtocol::Pcp] = true;
  std::atomic<int> lost{0};
  auto o = scripted(s);
  o.changed = [&](const std::optional<Mapping>& now) {
    if (!now) ++lost;
  };
  PortMapper mapper(std::move(o));
  mapper.map_now();
  ASSERT_TRUE(mapped_within([&] { return mapper.mapping().has_value(); }));
  {
    std::lock_guard g(s->mutex);
    // Taken under the lock because the mapper's thread reads works inside map().
    s->works[MapProtocol::Pcp] = false;
  }
  // This time no protocol answers, so the mapping is dropped and reported as lost exactly once.
  mapper.map_now();
  ASSERT_TRUE(mapped_within([&] { return lost == 1; }));
  EXPECT_FALSE(mapper.mapping());
  {
    std::lock_guard g(s->mutex);
    // NAT-PMP now answers. The test never calls map_now again, so only the 100 ms retries can find
    // it.
    s->works[MapProtocol::NatPmp] = true;
  }
  // Back-off retries find the protocol that answers now, without being asked.
  ASSERT_TRUE(mapped_within([&] { return mapper.mapping() && mapper.mapping()->protocol == MapProtocol::NatPmp; }));
}

TEST(PortMapper, WithoutAGatewayNothingIsAsked) {
  auto s = std::make_shared<Script>();
  s->works[MapProtocol::Pcp] = true;
  auto o = scripted(s);
  // With no gateway, no protocol is asked at all.
  o.gateway = [] { return std::optional<SocketAddr>(); };
  PortMapper mapper(std::move(o));
  mapper.map_now();
  // 250 ms allows more than two 100 ms retries, yet the call log stays empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(mapper.mapping());
  EXPECT_TRUE(s->seen().empty());
}

}  // namespace
