/*
 * Tests how links to a phone over a USB cable are found and used. is_cable judges an interface by
 * its name or by one of two optional labels. Tethers::of keeps the usable cable interfaces, each
 * with its index and networks. choose ranks candidate paths, with cable first. carries tells
 * whether a local or remote address runs over a tether. note records a process-wide set that
 * carries_now and current read back, and it logs only when that set changes.
 */
#include "core/cable/tethers.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"

namespace marrowvane_core::cable {
namespace {

using interfaces::Interface;
using interfaces::Network;

Network net_of(std::string_view ip, uint8_t prefix) { return {*net::IpAddr::parse(ip), prefix}; }
net::SocketAddr at(std::string_view text) { return *net::SocketAddr::parse(text); }

// Builds an interface that is up and running, so each test changes only the fields it is about.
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
  // A known prefix must be followed by digits alone, and case matters: "usb0a", "USB0" and a bare
  // "usb" all fail.
  for (auto yes : {"rndis0", "ncm12", "usb3"}) EXPECT_TRUE(is_cable(yes)) << yes;
  for (auto no : {"rndis", "usb", "usb0a", "USB0", "eth0", "ncm-1", ""}) EXPECT_FALSE(is_cable(no)) << no;
  // Surrounding spaces in a label are ignored, but a label with other words before the known text
  // is not taken, as the last case shows.
  EXPECT_TRUE(is_cable("en7", std::string("  iPhone USB  ")));
  EXPECT_TRUE(is_cable("en7", std::nullopt, std::string("REMOTE NDIS based Internet Sharing Device")));
  EXPECT_TRUE(is_cable("en7", std::string("Apple Mobile Device Ethernet")));
  EXPECT_FALSE(is_cable("en7", std::string("My iPhone USB")));
}

TEST(Tethers, PickedFromTheInterfaces) {
  // Down, loopback and address-less interfaces are dropped even with a cable name, and eth0 is
  // dropped for its name.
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
  // The kept tether lists its IPv4 networks first and then its IPv6 ones, in a single vector.
  EXPECT_EQ(t.list[0].nets, (std::vector<Network>{net_of("172.20.10.2", 28), net_of("fe80::2", 64)}));
  EXPECT_TRUE(Tethers::of({}).list.empty());
}

TEST(Tethers, AnEnxLinkIsKnownByItsUsbDriver) {
  namespace fs = std::filesystem;
  // The process id in the directory name keeps runs in parallel from sharing one tree.
  const fs::path root = fs::temp_directory_path() / ("mv-tether-sysfs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto add = [&](const std::string& name, std::optional<std::string> driver) {
    fs::create_directories(root / name / "device");
    // The relative link mimics the sysfs device/driver link, whose last component names the
    // driver.
    if (driver) fs::create_directory_symlink("../../../../bus/usb/drivers/" + *driver, root / name / "device" / "driver");
  };
  add("enx0a1b2c3d4e5f", "rndis_host");
  add("enx0a1b2c3d4e60", "cdc_ncm");
  add("enx0a1b2c3d4e61", "ipheth");
  add("enx0a1b2c3d4e62", "cdc_ether");
  add("eth0", "e1000e");
  add("enx0a1b2c3d4e63", std::nullopt);
  int tethers = 0;
  for (auto [name, tether] : {std::pair{"enx0a1b2c3d4e5f", true}, {"enx0a1b2c3d4e60", true}, {"enx0a1b2c3d4e61", true},
                              {"enx0a1b2c3d4e62", false}, {"eth0", false}, {"enx0a1b2c3d4e63", false},
                              {"missing", false}, {"../eth0", false}}) {
    auto label = interfaces::usb_link_description(root, name);
    EXPECT_EQ(is_cable(name, std::nullopt, label), tether) << name;
    Interface i = iface(name, 9, {net_of("192.168.42.129", 24)});
    i.description = label;
    tethers += static_cast<int>(Tethers::of({i}).list.size());
  }
  // Only the rndis_host, cdc_ncm and ipheth links count; a cdc_ether link, a link with no driver
  // and eth0 do not.
  EXPECT_EQ(tethers, 3);
  fs::remove_all(root);
}

TEST(Tethers, CableFirstChoice) {
  using namespace std::chrono_literals;
  struct Case {
    // Each candidate is {latency, IPv6, rank}. The cases show that a lower rank wins first: rank 0
    // beats a faster rank 1, and rank 1 beats rank 2.
    std::vector<Candidate> candidates;
    // The index of the path in use, if any; an index past the end counts as none.
    std::optional<size_t> current;
    std::optional<size_t> chosen;
    const char* why;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, "nothing to choose from"},
      {{{9ms, false, 2}}, std::nullopt, 0, "one candidate"},
      {{{2ms, false, 1}, {40ms, false, 0}}, 0, 1, "a cable beats a faster direct path"},
      {{{500ms, false, 1}, {1ms, false, 2}}, std::nullopt, 0, "a direct path beats any relay"},
      {{{10ms, false, 1}, {10ms, true, 1}}, std::nullopt, 1, "IPv6 is favoured by 3 ms"},
      {{{10ms, false, 1}, {10ms, false, 1}}, std::nullopt, 0, "a tie goes to the earlier"},
      {{{14'900us, false, 1}, {10ms, false, 1}}, 0, 0, "the current path stays within 5 ms"},
      {{{15ms, false, 1}, {10ms, false, 1}}, 0, 1, "and goes at 5 ms"},
      {{{1ms, false, 1}, {30ms, false, 0}}, 0, 1, "a current path of another rank goes at once"},
      {{{1ms, false, 1}, {3ms, false, 1}}, 7, 0, "an index out of the list is no current path"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.candidates, c.current), c.chosen) << c.why;
}

TEST(Tethers, CarriedPaths) {
  // The third network has prefix length 0, which matches nothing.
  Tethers t{{Tether{{net_of("172.20.10.2", 28), net_of("fd12::2", 64), net_of("10.9.9.9", 0)}, 14}}};
  EXPECT_TRUE(t.carries(std::nullopt, at("[::ffff:172.20.10.1]:5")));
  EXPECT_TRUE(t.carries(std::nullopt, at("172.20.10.14:5")));
  EXPECT_FALSE(t.carries(std::nullopt, at("172.20.10.17:5")));
  EXPECT_TRUE(t.carries(std::nullopt, at("[fd12::99]:5")));
  // A link-local remote counts only when its scope id equals the tether's index, 14; an unscoped
  // one or scope 3 fails.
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
  // Resets the set first, so that only the records made after `before` are counted.
  note({});
  const size_t before = logs.records().size();
  Tethers a{{Tether{{net_of("172.20.10.2", 28)}, 14}, Tether{{net_of("fd12::2", 64)}, 15}}};
  note(a);
  // Noting the same set twice logs once.
  note(a);
  auto records = logs.records();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().message, "a phone's cable: 172.20.10.2/28, fd12::2/64");
  EXPECT_EQ(records.back().target, "marrowvane_core::cable");
  // carries_now reads the set most recently given to note.
  EXPECT_TRUE(Tethers::carries_now(std::nullopt, at("172.20.10.1:5")));
  // Another order is another set.
  note(Tethers{{a.list[1], a.list[0]}});
  EXPECT_EQ(logs.records().size(), before + 2);
  note({});
  // Going from some tethers to none logs this line, and current is empty afterwards.
  EXPECT_EQ(logs.records().back().message, "no cable to a phone any more");
  EXPECT_FALSE(Tethers::carries_now(std::nullopt, at("172.20.10.1:5")));
  EXPECT_TRUE(current().list.empty());
}

}  // namespace
}  // namespace marrowvane_core::cable
