#include "core/cable/tethers.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace marrowvane_core::cable {
namespace {

using interfaces::Interface;
using interfaces::Network;

Network net_of(std::string_view ip, uint8_t prefix) { return {*net::IpAddr::parse(ip), prefix}; }
net::SocketAddr at(std::string_view text) { return *net::SocketAddr::parse(text); }

Interface iface(std::string name, uint32_t index, std::vector<Network> v4, std::vector<Network> v6 = {}) {
  Interface i;
  i.name = std::move(name);
  i.index = index;
  i.up = i.running = true;
  i.ipv4 = std::move(v4);
  i.ipv6 = std::move(v6);
  return i;
}

TEST(Tethers, NamesAndLabels) {
  for (auto yes : {"rndis0", "ncm12", "usb3"}) EXPECT_TRUE(is_cable(yes)) << yes;
  for (auto no : {"rndis", "usb", "usb0a", "USB0", "eth0", "ncm-1", ""}) EXPECT_FALSE(is_cable(no)) << no;
  EXPECT_TRUE(is_cable("en7", std::string("  iPhone USB  ")));
  EXPECT_TRUE(is_cable("en7", std::nullopt, std::string("REMOTE NDIS based Internet Sharing Device")));
  EXPECT_TRUE(is_cable("en7", std::string("Apple Mobile Device Ethernet")));
  EXPECT_FALSE(is_cable("en7", std::string("My iPhone USB")));
}

TEST(Tethers, PickedFromTheInterfaces) {
  Interface down = iface("usb1", 5, {net_of("172.20.10.2", 28)});
  down.up = false;
  Interface lo = iface("usb2", 6, {net_of("172.20.10.3", 28)});
  lo.loopback = true;
  const std::vector<Interface> list = {
      iface("eth0", 2, {net_of("192.168.1.2", 24)}), down, lo, iface("usb3", 7, {}),
      iface("usb0", 14, {net_of("172.20.10.2", 28)}, {net_of("fe80::2", 64)}),
  };
  Tethers t = Tethers::of(list);
  ASSERT_EQ(t.list.size(), 1u);
  EXPECT_EQ(t.list[0].index, 14u);
  EXPECT_EQ(t.list[0].nets, (std::vector<Network>{net_of("172.20.10.2", 28), net_of("fe80::2", 64)}));
  EXPECT_TRUE(Tethers::of({}).list.empty());
}

TEST(Tethers, CarriedPaths) {
  Tethers t{{Tether{{net_of("172.20.10.2", 28), net_of("fd12::2", 64), net_of("10.9.9.9", 0)}, 14}}};
  EXPECT_TRUE(t.carries(std::nullopt, at("[::ffff:172.20.10.1]:5")));
  EXPECT_TRUE(t.carries(std::nullopt, at("172.20.10.14:5")));
  EXPECT_FALSE(t.carries(std::nullopt, at("172.20.10.17:5")));
  EXPECT_TRUE(t.carries(std::nullopt, at("[fd12::99]:5")));
  EXPECT_TRUE(t.carries(std::nullopt, at("[fe80::1%14]:5")));
  EXPECT_FALSE(t.carries(std::nullopt, at("[fe80::1]:5")));
  EXPECT_FALSE(t.carries(std::nullopt, at("[fe80::1%3]:5")));
  // A network of prefix length 0 matches nothing.
  EXPECT_FALSE(t.carries(std::nullopt, at("8.8.8.8:5")));
  // The local address on the tether decides whatever the remote.
  EXPECT_TRUE(t.carries(*net::IpAddr::parse("::ffff:172.20.10.2"), at("8.8.8.8:5")));
  EXPECT_FALSE(t.carries(*net::IpAddr::parse("172.20.10.3"), at("8.8.8.8:5")));
}

TEST(Tethers, NotedOnceForTheProcess) {
  log::Capture logs;
  note({});
  const size_t before = logs.records().size();
  Tethers a{{Tether{{net_of("172.20.10.2", 28)}, 14}, Tether{{net_of("fd12::2", 64)}, 15}}};
  note(a);
  note(a);
  auto records = logs.records();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().message, "a phone's cable: 172.20.10.2/28, fd12::2/64");
  EXPECT_EQ(records.back().target, "marrowvane_core::cable");
  EXPECT_TRUE(Tethers::carries_now(std::nullopt, at("172.20.10.1:5")));
  // Another order is another set.
  note(Tethers{{a.list[1], a.list[0]}});
  EXPECT_EQ(logs.records().size(), before + 2);
  note({});
  EXPECT_EQ(logs.records().back().message, "no cable to a phone any more");
  EXPECT_FALSE(Tethers::carries_now(std::nullopt, at("172.20.10.1:5")));
  EXPECT_TRUE(current().list.empty());
}

}  // namespace
}  // namespace marrowvane_core::cable
