/*
 * Tests wake-on-LAN support. local picks the adapters that can send a wake-up and records, for
 * each, its MAC, its directed broadcast if any, and whether it is wired. destinations turns an
 * entry into UDP addresses on ports 9 and 7. magic_packet builds the payload, and send delivers it
 * to each destination of each usable entry. Waker rate-limits per target, and its relay checks a
 * request in a fixed order. pass_on joins that check to the send and the logging under a lock
 * given by the caller. A loopback listener stands in for the sleeping machine's network.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/config/records.h"
#include "core/device.h"
#include "core/interfaces.h"
#include "core/log.h"
#include "core/wake.h"
#include "support/udp.h"

namespace marrowvane_core::wake {
namespace {

using interfaces::Interface;
using interfaces::Kind;

Mac mac(std::string_view text) { return *Mac::from_str(text); }

// Every adapter starts up, running and broadcast-capable with a MAC; tests then switch off what
// each case is about.
Interface adapter(std::string name, Kind kind, std::string_view hw, std::vector<std::pair<std::string, uint8_t>> v4) {
  Interface i;
  i.name = std::move(name);
  i.kind = kind;
  i.up = i.running = i.broadcast = true;
  i.mac = mac(hw);
  for (auto& [ip, prefix] : v4) i.ipv4.push_back({*net::IpAddr::parse(ip), prefix});
  return i;
}

std::vector<std::string> texts(const std::vector<net::SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(WakeLocal, KeepsWiredAndWifiAdaptersThatCanWake) {
  Interface down = adapter("eth2", Kind::Ethernet, "00:11:22:33:44:02", {{"10.0.0.2", 8}});
  down.running = false;
  Interface ptp = adapter("eth3", Kind::Ethernet, "00:11:22:33:44:03", {{"10.0.0.3", 8}});
  ptp.point_to_point = true;
  ptp.broadcast = false;
  Interface lo = adapter("lo", Kind::Ethernet, "00:11:22:33:44:04", {{"127.0.0.1", 8}});
  lo.loopback = true;
  Interface no_mac = adapter("eth5", Kind::Ethernet, "00:11:22:33:44:05", {{"10.0.0.5", 8}});
  no_mac.mac.reset();
  // eth6 differs from a kept adapter only by a MAC beginning 08:00:27. eth7's first byte has the
  // group bit set, and eth8's MAC is all zero; all three are dropped. br0 goes for its
  // Kind::Other, and eth9 goes for having no IPv4 address.
  const std::vector<Interface> list = {
      adapter("wlan0", Kind::WiFi, "00:11:22:33:44:55", {{"192.168.1.20", 32}, {"192.168.1.21", 24}}),
      adapter("eth1", Kind::Ethernet, "00:11:22:33:44:44", {{"192.168.1.30", 31}}),
      adapter("eth0", Kind::Ethernet, "00:11:22:33:44:55", {{"10.0.0.9", 8}}),
      down, ptp, lo, no_mac,
      adapter("br0", Kind::Other, "00:11:22:33:44:07", {{"10.0.0.7", 8}}),
      adapter("eth6", Kind::Ethernet, "08:00:27:00:00:01", {{"10.0.0.6", 8}}),
      adapter("eth7", Kind::Ethernet, "01:11:22:33:44:07", {{"10.0.0.8", 8}}),
      adapter("eth8", Kind::Ethernet, "00:00:00:00:00:00", {{"10.0.0.10", 8}}),
      adapter("eth9", Kind::Ethernet, "00:11:22:33:44:09", {}),
  };
  const auto wakes = local(list);
  // Wired first by address; the Wi-Fi adapter sharing the wired one's address follows it at once
  // and so goes.
  ASSERT_EQ(wakes.size(), 2u);
  // eth1's /31 network gives no broadcast, hence nullopt. It sorts first because its MAC, ending
  // 44, is lower than eth0's, ending 55.
  EXPECT_EQ(wakes[0], (Wake{mac("00:11:22:33:44:44"), std::nullopt, true}));
  EXPECT_EQ(wakes[1], (Wake{mac("00:11:22:33:44:55"), Ipv4{10, 255, 255, 255}, true}));

  // With a wired adapter sorting between them, both of the shared address stay.
  auto wifi_kept = local({list[0], list[2], adapter("eth4", Kind::Ethernet, "00:11:22:33:44:66", {{"10.0.0.4", 8}})});
  ASSERT_EQ(wifi_kept.size(), 3u);
  EXPECT_EQ(wifi_kept[2], (Wake{mac("00:11:22:33:44:55"), Ipv4{192, 168, 1, 255}, false}));

  std::vector<Interface> many;
  for (int i = 0; i < 10; ++i)
    many.push_back(adapter("eth" + std::to_string(i), Kind::Ethernet, fmt::format("00:11:22:33:44:{:02x}", 20 - i),
                           {{"10.0.0.1", 8}}));
  auto eight = local(many);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.front().mac, mac("00:11:22:33:44:0b"));
}

TEST(WakeDestinations, DirectedBroadcastWhenItIsOne) {
  using T = std::vector<std::string>;
  const T plain = {"255.255.255.255:9", "255.255.255.255:7"};
  auto of = [](std::optional<Ipv4> b) { return texts(destinations(Wake{mac("00:11:22:33:44:55"), b, true})); };
  // Each destination is sent to port 9 and then port 7, with the directed broadcast before the
  // limited 255.255.255.255.
  EXPECT_EQ(of(Ipv4{192, 168, 1, 255}), (T{"192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9", "255.255.255.255:7"}));
  EXPECT_EQ(of(Ipv4{10, 255, 255, 255}), (T{"10.255.255.255:9", "10.255.255.255:7", "255.255.255.255:9", "255.255.255.255:7"}));
  EXPECT_EQ(of(Ipv4{10, 0, 0, 3}), (T{"10.0.0.3:9", "10.0.0.3:7", "255.255.255.255:9", "255.255.255.255:7"}));
  // With each of these the entry gets only the limited broadcast on both ports.
  for (auto b : {std::optional<Ipv4>{}, std::optional(Ipv4{192, 168, 1, 1}), std::optional(Ipv4{127, 255, 255, 255}),
                 std::optional(Ipv4{255, 255, 255, 255}), std::optional(Ipv4{0, 255, 255, 255}),
                 std::optional(Ipv4{224, 0, 0, 255}), std::optional(Ipv4{10, 0, 0, 1}), std::optional(Ipv4{11, 255, 255, 254})})
    EXPECT_EQ(of(b), plain);
}

TEST(WakePackets, MagicPacketForm) {
  const auto p = magic_packet(mac("0a:1b:2c:3d:4e:5f"));
  // 6 bytes of 0xFF, then 16 copies of the 6-byte MAC: 6 + 96 = 102.
  ASSERT_EQ(p.size(), 102u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
  // Checks the last byte of each MAC copy, then the first byte of the first copy.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(p[6 + 6 * i + 5], 0x5f) << i;
  EXPECT_EQ(p[6], 0x0a);
}

// A UDP listener on loopback standing in for the sleeping computer's network.
struct Listener {
  // A bound loopback UDP socket; port is the one it was given.
  int fd;
  uint16_t port;
  Listener() : fd(marrowvane_test::bind_loopback_udp()), port(marrowvane_test::port_of_socket(fd)) {}
  ~Listener() { ::close(fd); }
  // Reads until no datagram arrives for 200 ms, so the count includes late packets. The 2048-byte
  // buffer is far above the 102-byte payload.
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      std::vector<uint8_t> buf(2048);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
    }
    return got;
  }
};

Destinations to_loopback(uint16_t port, size_t copies = 2) {
  return [=](const Wake&) {
    net::SocketAddr a;
    a.ip = net::IpAddr::v4({127, 0, 0, 1});
    a.port = port;
    return std::vector<net::SocketAddr>(copies, a);
  };
}

TEST(WakePackets, SentToEachDestinationOfEachUsableEntry) {
  Listener l;
  const std::vector<Wake> wakes = {{mac("0a:1b:2c:3d:4e:5f"), std::nullopt, true},
                                   {mac("01:00:5e:00:00:01"), std::nullopt, true},
                                   {mac("00:00:00:00:00:00"), std::nullopt, true}};
  // Only the first entry is usable: the multicast MAC and the all-zero MAC are skipped. The count
  // is packets sent, 1 entry times 2 copies.
  auto sent = send(wakes, to_loopback(l.port));
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 2u);
  const auto got = l.drain();
  ASSERT_EQ(got.size(), 2u);
  const auto want = magic_packet(wakes[0].mac);
  EXPECT_EQ(got[0], std::vector<uint8_t>(want.begin(), want.end()));
  // Nothing usable: nothing sent, no failure.
  auto none = send({wakes[1], wakes[2]}, to_loopback(l.port));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // An empty list likewise sends nothing and succeeds.
  EXPECT_EQ(*send({}, to_loopback(l.port)), 0u);
}

TEST(WakePackets, FailsOnlyWhenEverySendFailed) {
  // Sending to port 0 fails, and this is the only destination, so every send fails.
  auto port_zero = [](const Wake&) {
    net::SocketAddr a;
    a.ip = net::IpAddr::v4({127, 0, 0, 1});
    a.port = 0;
    return std::vector<net::SocketAddr>{a};
  };
  auto r = send({{mac("0a:1b:2c:3d:4e:5f"), std::nullopt, true}}, port_zero);
  ASSERT_FALSE(r);
  // The error names the address that failed.
  EXPECT_EQ(r.error().message(), "sending a wake-up to 127.0.0.1:0");
}

TEST(Wakers, OneWakeUpPerTargetEveryFiveSeconds) {
  Waker w;
  // The window is 5000 ms per target. 14,999 is 4,999 after 10,000 and is refused, while "b" has
  // its own window.
  EXPECT_TRUE(w.allow("a", 10'000));
  EXPECT_FALSE(w.allow("a", 14'999));
  EXPECT_TRUE(w.allow("b", 14'999));
  EXPECT_TRUE(w.allow("a", 15'000));
  // A clock set back never blocks.
  EXPECT_TRUE(w.allow("a", 1'000));
  EXPECT_FALSE(w.allow("a", 1'001));
}

struct RelayCase : ::testing::Test {
  // Both ids are paired, so trust refusals arise only from the "stranger" ids below.
  PairedMap paired = {{"asker", config::Paired{}}, {"target", config::Paired{}}};
  device::DeviceInfo record;
  Waker waker;
  std::mutex lock;
  void SetUp() override {
    record.id = "target";
    // A single wake entry, so the target has said how it can be woken.
    record.wake = {{mac("0a:1b:2c:3d:4e:5f"), std::nullopt, true}};
  }
};

TEST_F(RelayCase, ChecksInOrder) {
  auto declined = [&](std::string_view asker, std::string_view target, const device::DeviceInfo* r, bool connected) {
    // Every call uses the same time, 50,000, so a second grant falls inside the window.
    auto got = waker.relay(asker, target, paired, r, connected, 50'000);
    return got ? std::string("granted") : std::string(text(got.error()));
  };
  // The checks run in this order: the asker is trusted, the target is trusted, the target is not
  // connected, and the record is the target's and holds wake entries. The rate limit comes last.
  EXPECT_EQ(declined("stranger", "target", &record, true), "the computer asking is not trusted here");
  EXPECT_EQ(declined("asker", "stranger", &record, true), "that computer is not trusted here");
  EXPECT_EQ(declined("asker", "target", &record, true), "it is connected, so it is awake");
  EXPECT_EQ(declined("asker", "target", nullptr, false), "it never said how it can be woken");
  device::DeviceInfo other = record;
  other.id = "asker";
  // A record for another id counts as none.
  EXPECT_EQ(declined("asker", "target", &other, false), "it never said how it can be woken");
  device::DeviceInfo empty = record;
  empty.wake.clear();
  EXPECT_EQ(declined("asker", "target", &empty, false), "it never said how it can be woken");
  EXPECT_EQ(declined("asker", "target", &record, false), "granted");
  // The grant above started the window for "target".
  EXPECT_EQ(declined("asker", "target", &record, false), "it was sent one a moment ago");
}

TEST_F(RelayCase, PassedOnOnceThenDeclined) {
  log::set_filter("marrowvane_core=debug");
  log::Capture logs;
  Listener l;
  // The fields in order are asker id, target id, record, connected, then the asker's and target's
  // display names, which the log uses as "Desk" for the target and "Laptop" for the asker.
  const Request r{"asker", "target", &record, false, "Laptop", "Desk"};
  auto sent = pass_on(lock, waker, paired, r, to_loopback(l.port));
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(l.drain().size(), 2u);
  EXPECT_TRUE(logs.contains("sent Desk a wake-up for Laptop (2 packets)"));
  auto again = pass_on(lock, waker, paired, r, to_loopback(l.port));
  ASSERT_FALSE(again);
  // The refusal comes from the same relay check, is logged with both names, and sends nothing.
  EXPECT_EQ(again.error().message(), "it was sent one a moment ago");
  EXPECT_TRUE(logs.contains("not waking Desk for Laptop: it was sent one a moment ago"));
  EXPECT_TRUE(l.drain().empty());
  log::set_filter(log::kDefaultFilter);
}

}  // namespace
}  // namespace marrowvane_core::wake
