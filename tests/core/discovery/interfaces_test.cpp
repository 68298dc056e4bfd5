/*
 * Tests the interface listing. kind_of() sorts an interface into Ethernet, WiFi or Other by the
 * files and links in a sysfs-shaped folder. from_ifaddrs() folds a getifaddrs chain into one
 * Interface per name, and list() does the same on the real system. own_addresses(), reachable_at()
 * and directed_broadcast() derive addresses from the resulting networks. The SysfsTree fixture
 * builds a fresh folder tree for each test and removes it afterwards.
 */
#include "core/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace marrowvane_core::interfaces {
namespace {

namespace fs = std::filesystem;

// A small copy of /sys/class/net: one folder per interface with the files and links that tell
// the kinds apart.
class SysfsTree : public ::testing::Test {
 protected:
  // The folder name carries both the process id and the test name, so concurrent runs and separate
  // tests never share a tree. remove_all clears anything a crashed run left behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mv-sysfs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // From the expectations below: type 1 with a device link reads as Ethernet, a wireless folder
    // or phy80211 link makes it WiFi, and bridges, devices without a device link, tun_flags and
    // any other type all fall to Other.
    add("eth0", 1, {"device"});
    add("wlan0", 1, {"device", "wireless"});
    add("wlp2s0", 1, {"device", "phy80211"});
    add("br0", 1, {"bridge"});
    add("veth1", 1, {});
    add("tap0", 1, {"tun_flags"});
    add("lo", 772, {});
    add("wwan0", 519, {"device"});
  }
  void TearDown() override { fs::remove_all(root_); }

  // The type file holds the number written by the test. "device" and "phy80211" become symlinks
  // whose target does not exist, so classification can rely only on the link being present, not on
  // where it points.
  void add(const std::string& name, int type, std::initializer_list<std::string> extras) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "type") << type << "\n";
    for (const auto& e : extras) {
      if (e == "device" || e == "phy80211") fs::create_directory_symlink("../../devices/nowhere", root_ / name / e);
      else fs::create_directories(root_ / name / e);
    }
  }

  fs::path root_;
};

TEST_F(SysfsTree, KindsOfLinks) {
  EXPECT_EQ(kind_of(root_, "eth0"), Kind::Ethernet);
  EXPECT_EQ(kind_of(root_, "wlan0"), Kind::WiFi);
  EXPECT_EQ(kind_of(root_, "wlp2s0"), Kind::WiFi);
  // Missing names, the empty name and names that climb out of the root all give Other instead of
  // an error.
  for (auto other : {"br0", "veth1", "tap0", "lo", "wwan0", "missing", "", "..", "../eth0"})
    EXPECT_EQ(kind_of(root_, other), Kind::Other) << other;
}

// A getifaddrs chain made by hand: the order and shapes the system gives.
TEST_F(SysfsTree, ListingFromAChain) {
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_ifindex = 3;
  ll.sll_halen = 6;
  const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  std::copy(mac, mac + 6, ll.sll_addr);
  sockaddr_in a4{}, m4{};
  a4.sin_family = m4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &a4.sin_addr);
  inet_pton(AF_INET, "255.255.252.0", &m4.sin_addr);
  sockaddr_in6 a6{}, m6{};
  a6.sin6_family = m6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff::", &m6.sin6_addr);

  // Three entries share the name eth0: the packet entry supplies the index and MAC, and the
  // address entries supply the networks. They merge into one record, so four entries yield two
  // interfaces.
  ifaddrs six{}, four{}, packet{};
  char name[] = "eth0";
  packet.ifa_name = four.ifa_name = six.ifa_name = name;
  packet.ifa_flags = four.ifa_flags = six.ifa_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
  packet.ifa_addr = reinterpret_cast<sockaddr*>(&ll);
  four.ifa_addr = reinterpret_cast<sockaddr*>(&a4);
  four.ifa_netmask = reinterpret_cast<sockaddr*>(&m4);
  six.ifa_addr = reinterpret_cast<sockaddr*>(&a6);
  six.ifa_netmask = reinterpret_cast<sockaddr*>(&m6);
  packet.ifa_next = &four;
  four.ifa_next = &six;
  ifaddrs lo{};
  char lo_name[] = "lo";
  lo.ifa_name = lo_name;
  lo.ifa_flags = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;
  six.ifa_next = &lo;

  // lo has no packet entry, so its record has no MAC. Its kind is looked up in the fixture tree,
  // where its type is not 1.
  auto list = from_ifaddrs(&packet, root_);
  ASSERT_EQ(list.size(), 2u);
  const Interface& eth = list[0];
  EXPECT_EQ(eth.name, "eth0");
  EXPECT_EQ(eth.index, 3u);
  EXPECT_EQ(eth.kind, Kind::Ethernet);
  EXPECT_TRUE(eth.up && eth.running && eth.broadcast);
  EXPECT_FALSE(eth.loopback || eth.point_to_point);
  ASSERT_TRUE(eth.mac);
  EXPECT_EQ(eth.mac->to_string(), "0a:1b:2c:3d:4e:5f");
  ASSERT_EQ(eth.ipv4.size(), 1u);
  EXPECT_EQ(eth.ipv4[0], (Network{*net::IpAddr::parse("192.168.1.20"), 22}));
  ASSERT_EQ(eth.ipv6.size(), 1u);
  EXPECT_EQ(eth.ipv6[0], (Network{*net::IpAddr::parse("fe80::1"), 64}));
  EXPECT_TRUE(list[1].loopback);
  EXPECT_EQ(list[1].kind, Kind::Other);
  EXPECT_FALSE(list[1].mac);
}

// Runs against the real system. Only the index and kind are always checked, because a loopback
// that is down may list no addresses.
TEST(Interfaces, TheSystemListsLoopback) {
  auto listed = interfaces::list();
  ASSERT_TRUE(listed) << listed.error().chain();
  auto lo = std::find_if(listed->begin(), listed->end(), [](const Interface& i) { return i.loopback; });
  ASSERT_NE(lo, listed->end());
  EXPECT_EQ(lo->index, if_nametoindex(lo->name.c_str()));
  EXPECT_EQ(lo->kind, Kind::Other);
  if (lo->up) {
    ASSERT_FALSE(lo->ipv4.empty());
    EXPECT_EQ(lo->ipv4[0], (Network{*net::IpAddr::parse("127.0.0.1"), 8}));
  }
}

TEST(Interfaces, OwnAddressesAndWhereABoundPortIsReached) {
  Interface a;
  a.index = 4;
  a.ipv4 = {{*net::IpAddr::parse("192.168.1.20"), 24}};
  a.ipv6 = {{*net::IpAddr::parse("fe80::1"), 64}, {*net::IpAddr::parse("::ffff:192.168.1.20"), 96},
            {*net::IpAddr::parse("fd00::2"), 64}};
  Interface b;
  b.index = 1;
  b.ipv4 = {{*net::IpAddr::parse("127.0.0.1"), 8}};
  std::vector<std::string> own;
  for (const auto& ip : own_addresses({a, b})) own.push_back(ip.to_string());
  EXPECT_EQ(own, (std::vector<std::string>{"192.168.1.20", "fe80::1", "fd00::2", "127.0.0.1"}));
  std::vector<std::string> at;
  for (const auto& s : reachable_at({a}, 7)) at.push_back(s.to_string());
  EXPECT_EQ(at, (std::vector<std::string>{"192.168.1.20:7", "[fe80::1%4]:7", "[::ffff:192.168.1.20]:7", "[fd00::2]:7"}));
}

TEST(Interfaces, DirectedBroadcasts) {
  auto b = [](std::string_view ip, uint8_t prefix) {
    auto a = directed_broadcast({*net::IpAddr::parse(ip), prefix});
    return a ? wake::ipv4_text(*a) : std::string("none");
  };
  EXPECT_EQ(b("192.168.1.20", 24), "192.168.1.255");
  EXPECT_EQ(b("10.0.0.5", 8), "10.255.255.255");
  EXPECT_EQ(b("10.0.0.5", 30), "10.0.0.7");
  EXPECT_EQ(b("10.0.0.5", 0), "255.255.255.255");
  EXPECT_EQ(b("10.0.0.5", 31), "none");
  EXPECT_EQ(b("10.0.0.5", 32), "none");
  EXPECT_EQ(b("0.0.0.0", 8), "none");
  EXPECT_EQ(b("fd00::1", 8), "none");
}

}  // namespace
}  // namespace marrowvane_core::interfaces
