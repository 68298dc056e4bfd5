/*
 * Tests the discovery loop. links() and targets() choose the broadcast addresses to announce on,
 * and refresh_targets() swaps those addresses in and logs them. run() owns the UDP socket: it
 * announces at each pace, reads datagrams, and hands every sighting to the deliver callback until
 * that callback returns false or a stop is requested. run_forever() restarts run() after a
 * failure. The loop tests use real sockets on loopback, on a port that free_port() picks and that
 * several sockets share.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/discovery.h"
#include "core/log.h"

namespace marrowvane_core::discovery {
namespace {

using interfaces::Interface;
using interfaces::Network;

// Parses without a check, so only valid literal addresses may be passed.
Network v4(std::string_view ip, uint8_t prefix) { return {*net::IpAddr::parse(ip), prefix}; }

// Every built link is up and running. The flags default to a broadcast link that is not loopback.
Interface link(std::string name, std::vector<Network> ipv4, bool broadcast = true, bool loopback = false) {
  Interface i;
  i.name = std::move(name);
  i.up = i.running = true;
  i.broadcast = broadcast;
  i.loopback = loopback;
  i.ipv4 = std::move(ipv4);
  return i;
}

std::vector<std::string> texts(const std::vector<net::SocketAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

using Texts = std::vector<std::string>;

TEST(Targets, BroadcastAddressesOfTheNetworks) {
  struct Case {
    std::vector<Interface> list;
    Texts want;
  };
  Interface down = link("eth1", {v4("192.168.7.3", 24)});
  down.running = false;
  const Case cases[] = {
      {{}, {"255.255.255.255:24800"}},
      {{link("lo", {v4("127.0.0.1", 8)}, false, true)}, {"255.255.255.255:24800"}},
      {{link("eth0", {v4("10.1.1.1", 31), v4("10.1.1.9", 32)})}, {"255.255.255.255:24800"}},
      {{down}, {"255.255.255.255:24800"}},
      {{link("tun0", {v4("10.8.0.2", 24)}, false)}, {"255.255.255.255:24800"}},
      {{link("eth0", {v4("10.0.0.5", 8)})}, {"10.255.255.255:24800"}},
      {{link("eth0", {v4("10.0.0.5", 0)})}, {"255.255.255.255:24800"}},
      {{link("eth0", {v4("0.0.0.0", 8)})}, {"255.255.255.255:24800"}},
      {{link("eth0", {v4("192.168.50.2", 24)}), link("wlan0", {v4("192.168.1.4", 24), v4("192.168.1.9", 24)})},
       {"192.168.1.255:24800", "192.168.50.255:24800"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(targets(links(c.list))), c.want);
  // The second argument replaces the default port 24800.
  EXPECT_EQ(texts(targets(links({link("eth0", {v4("10.0.0.5", 30)})}), 9)), Texts{"10.0.0.7:9"});
}

// A log record is written only when the target list changes. That is why the second call with the
// same listing leaves the count at one.
TEST(Targets, RefreshKeepsOrReplacesAndSaysSo) {
  log::Capture logs;
  std::vector<net::SocketAddr> current;
  Result<std::vector<Interface>> list = std::vector<Interface>{link("eth0", {v4("192.168.1.4", 24)})};
  interfaces::Source source = [&] { return list; };
  refresh_targets(current, source);
  EXPECT_EQ(texts(current), Texts{"192.168.1.255:24800"});
  EXPECT_TRUE(logs.contains("announcing on 192.168.1.255"));
  refresh_targets(current, source);
  EXPECT_EQ(logs.records().size(), 1u);
  // A listing that fails keeps what was there.
  list = fail("no interfaces today");
  refresh_targets(current, source);
  EXPECT_EQ(texts(current), Texts{"192.168.1.255:24800"});
  list = std::vector<Interface>{link("eth0", {v4("10.0.0.1", 8)}), link("eth1", {v4("192.168.1.4", 24)})};
  refresh_targets(current, source);
  EXPECT_TRUE(logs.contains("announcing on 10.255.255.255, 192.168.1.255"));
}

// A port no one else uses on this machine right now.
uint16_t free_port() {
  // Binding to port 0 makes the kernel pick a port, and getsockname reads it back. After close,
  // another process could still take that port before the test binds it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Collects sightings until told to close, as the endpoint task's channel would.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Discovered> seen;
  bool closed = false;

  // Returning false once closed is what tells run() that the receiver has gone.
  bool deliver(Discovered d) {
    std::lock_guard g(lock);
    if (closed) return false;
    seen.push_back(std::move(d));
    changed.notify_all();
    return true;
  }
  // The predicate scans every sighting so far. The call returns false if id has not appeared
  // within limit.
  bool wait_for(std::string_view id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(lock);
    return changed.wait_for(g, limit, [&] {
      for (const auto& d : seen)
        if (d.id == id) return true;
      return false;
    });
  }
  bool wait_for_briefly(std::string_view id) { return wait_for(id, std::chrono::milliseconds(20)); }
};

// endpoint_port is the port written into announcements, and discovery_port is the UDP port that
// all the loops share. A 50 ms pace keeps the tests quick.
RunOptions options(std::string id, uint16_t endpoint_port, uint16_t port, Inbox& inbox) {
  RunOptions o;
  o.own = [id] { return Own{id, "Desk " + id, "1.0"}; };
  o.endpoint_port = endpoint_port;
  o.discovery_port = port;
  // Loopback dressed as a broadcast link, so announcements go to 127.255.255.255 and stay on
  // this machine.
  o.interfaces = [] { return Result<std::vector<Interface>>(std::vector<Interface>{link("test0", {v4("127.0.0.1", 8)})}); };
  // Captures inbox by reference, so the inbox must outlive every run that uses these options.
  o.deliver = [&inbox](Discovered d) { return inbox.deliver(std::move(d)); };
  o.pace = std::chrono::milliseconds(50);
  return o;
}

// Both runs bind the same port and announce to the loopback broadcast, so each one hears the other
// as well as itself.
TEST(DiscoveryLoop, TwoRunsFindEachOtherAndEndWhenTheReceiverGoes) {
  const uint16_t port = free_port();
  Inbox a_inbox, b_inbox;
  auto a = options("aaaa", 40001, port, a_inbox);
  auto b = options("bbbb", 40002, port, b_inbox);
  Status a_result = fail("not run"), b_result = fail("not run");
  std::jthread ta([&](std::stop_token st) { a_result = run(a, st); });
  std::jthread tb([&](std::stop_token st) { b_result = run(b, st); });
  ASSERT_TRUE(a_inbox.wait_for("bbbb"));
  ASSERT_TRUE(b_inbox.wait_for("aaaa"));
  {
    std::lock_guard g(a_inbox.lock);
    for (const auto& d : a_inbox.seen) {
      // Never its own announcement; the other's with the announced port.
      EXPECT_EQ(d.id, "bbbb");
      // The sender's IP is combined with the announced endpoint port 40002, not with the shared
      // discovery port.
      EXPECT_EQ(d.addr.to_string(), "127.0.0.1:40002");
      EXPECT_EQ(d.name, "Desk bbbb");
      EXPECT_EQ(d.app_version, "1.0");
    }
    // Set under the lock, so a's next deliver call returns false and a's run ends with success.
    a_inbox.closed = true;
  }
  // The closed receiver is noticed at the next sighting, and the run ends without failing.
  ta.join();
  EXPECT_TRUE(a_result);
  // b's inbox stays open, so b runs until its stop is requested.
  tb.request_stop();
  tb.join();
  EXPECT_TRUE(b_result);
}

TEST(DiscoveryLoop, AFloodOfGarbageNeitherStopsAnnouncingNorHidesSightings) {
  const uint16_t port = free_port();
  Inbox inbox;
  auto o = options("aaaa", 40001, port, inbox);
  std::jthread loop([&](std::stop_token st) { EXPECT_TRUE(run(o, st)); });
  // A third socket on the shared port receives the same broadcasts, including the loop's own
  // announcements.
  auto watcher = bind_discovery_socket(port);
  ASSERT_TRUE(watcher);
  std::atomic<bool> flooding{true};
  std::jthread flood([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Broadcast, so that every socket sharing the port gets it; a unicast datagram would go
    // to one of them only.
    to.sin_addr.s_addr = htonl(0x7FFFFFFF);
    // Text this long made only of '[' can never parse as an announcement, so every copy must be
    // refused.
    const std::string junk(3000, '[');
    while (flooding) ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
  // The loop's own announcements still go out while the flood lasts.
  const std::string mine = announcement("aaaa", "Desk aaaa", 40001, "1.0");
  bool heard = false;
  // Up to 20000 polls of 100 ms each. The loop stops at the first datagram that matches the loop's
  // announcement exactly.
  for (int i = 0; i < 20000 && !heard; ++i) {
    char buf[4096];
    pollfd p{*watcher, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(*watcher, buf, sizeof buf, 0);
    heard = n > 0 && std::string_view(buf, static_cast<size_t>(n)) == mine;
  }
  EXPECT_TRUE(heard);
  // And another computer's announcement among the garbage is read.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(0x7FFFFFFF);
  const std::string theirs = announcement("bbbb", "B", 40002, "");
  // The announcement is resent until it is seen, because datagrams can be dropped while the flood
  // fills the receive queues.
  for (int i = 0; i < 50 && !inbox.wait_for_briefly("bbbb"); ++i)
    ::sendto(*watcher, theirs.data(), theirs.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_TRUE(inbox.wait_for("bbbb"));
  flooding = false;
  flood.join();
  loop.request_stop();
  loop.join();
  ::close(*watcher);
}

// A plain bind, without the reuse option, holds the port, so the discovery socket's bind fails.
// The default stop token lets run() return at once with the error.
TEST(DiscoveryLoop, BindFailuresAreRetriedWithAWarning) {
  // A socket without port reuse holds the port.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);

  Inbox inbox;
  auto o = options("aaaa", 1, port, inbox);
  auto r = run(o, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("binding discovery socket on udp/{}", port));
  EXPECT_FALSE(r.error().causes().empty());

  log::Capture logs;
  // The short retry delay yields several failures quickly. The loop waits up to 500 × 5 ms for two
  // log records.
  o.retry_after = std::chrono::milliseconds(20);
  std::jthread t([&](std::stop_token st) { run_forever(o, st); });
  for (int i = 0; i < 500 && logs.records().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t.request_stop();
  t.join();
  ::close(holder);
  const auto records = logs.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  // The warning starts with "discovery stopped: " followed by the error chain, and it mentions the
  // retry.
  EXPECT_EQ(records[0].message.rfind(fmt::format("discovery stopped: binding discovery socket on udp/{}: ", port), 0), 0u)
      << records[0].message;
  EXPECT_NE(records[0].message.find("; retrying"), std::string::npos);
}

// The second bind on the same port succeeds only because bind_discovery_socket lets sockets share
// the port.
TEST(DiscoveryLoop, TwoSocketsShareThePort) {
  auto a = bind_discovery_socket(0);
  ASSERT_TRUE(a);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*a, reinterpret_cast<sockaddr*>(&sa), &len);
  auto b = bind_discovery_socket(ntohs(sa.sin_port));
  ASSERT_TRUE(b) << b.error().chain();
  ::close(*a);
  ::close(*b);
}

}  // namespace
}  // namespace marrowvane_core::discovery
