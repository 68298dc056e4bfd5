// Wake-ups sent to real broadcast addresses, inside a network namespace this test makes for
// itself: the outer test runs this program again under `unshare -rn` with the inner test
// selected, and the inner test joins two links by a veth pair there.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/discovery.h"
#include "core/interfaces.h"
#include "core/wake.h"
#include "support/udp.h"

namespace marrowvane_core::wake {
namespace {

constexpr const char* kInside = "MARROWVANE_TEST_IN_NETNS";

using marrowvane_test::listen_on;

bool inside() { return std::getenv(kInside) != nullptr; }

// Runs the named test of this program in a new user and network namespace; gives its exit
// status, or -1 when namespaces cannot be made here. Its output joins this program's, so that a
// failure inside can be read.
int run_inside(const std::string& test) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return -1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      std::string(kInside) + "=1 unshare -rn '" + self + "' --gtest_filter=" + test;
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

size_t count_packets(int fd, const std::array<uint8_t, kMagicBytes>& want) {
  size_t n = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 300) > 0) {
    std::array<uint8_t, 2048> buf{};
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got == static_cast<ssize_t>(kMagicBytes) && std::equal(want.begin(), want.end(), buf.begin())) ++n;
  }
  return n;
}

// Joins two addresses of one network by a veth pair, with a default route so that the
// all-ones broadcast has somewhere to go.
int make_links() {
  return std::system("ip link set lo up && ip link add mv0 type veth peer name mv1 && "
                     "ip addr add 10.77.0.1/24 dev mv0 && ip addr add 10.77.0.2/24 dev mv1 && "
                     "ip link set mv0 up && ip link set mv1 up && ip route add default dev mv0");
}

TEST(WakeInNamespace, PacketsReachPortsNineAndSeven) {
  const int status = run_inside("WakeInNamespace.Inner");
  if (status < 0) GTEST_SKIP() << "network namespaces cannot be made here";
  EXPECT_EQ(status, 0);
}

TEST(WakeInNamespace, Inner) {
  if (!inside()) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_EQ(make_links(), 0);
  const int nine = listen_on(9), seven = listen_on(7);
  ASSERT_GE(nine, 0);
  ASSERT_GE(seven, 0);
  const Wake w{*Mac::from_str("0a:1b:2c:3d:4e:5f"), Ipv4{10, 77, 0, 255}, true};
  auto sent = send({w});
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 4u);
  const auto packet = magic_packet(w.mac);
  // The directed and the all-ones broadcast each reach both ports.
  EXPECT_GE(count_packets(nine, packet), 2u);
  EXPECT_GE(count_packets(seven, packet), 2u);

  // The interface listing sees the veth pair, as links of another kind.
  auto list = interfaces::list();
  ASSERT_TRUE(list);
  auto mv0 = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.name == "mv0"; });
  ASSERT_NE(mv0, list->end());
  EXPECT_EQ(mv0->kind, interfaces::Kind::Other);
  EXPECT_TRUE(mv0->mac.has_value());
  ASSERT_EQ(mv0->ipv4.size(), 1u);
  EXPECT_EQ(mv0->ipv4[0].prefix, 24);
  // Discovery would announce on the veth network.
  auto to = discovery::targets(discovery::links(*list));
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0].to_string(), "10.77.0.255:24800");
  ::close(nine);
  ::close(seven);
}

TEST(DiscoveryInNamespace, AnnouncesOnTheRealPortAndReadsOthers) {
  const int status = run_inside("DiscoveryInNamespace.Inner");
  if (status < 0) GTEST_SKIP() << "network namespaces cannot be made here";
  EXPECT_EQ(status, 0);
}

TEST(DiscoveryInNamespace, Inner) {
  if (!inside()) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_EQ(make_links(), 0);
  // Another computer's socket on the same port, as a second copy of the program would have.
  auto other = discovery::bind_discovery_socket();
  ASSERT_TRUE(other) << other.error().chain();
  std::atomic<int> seen{0};
  discovery::RunOptions o;
  o.own = [] { return discovery::Own{"me", "Desk", "1.0"}; };
  o.endpoint_port = 50123;
  o.deliver = [&](discovery::Discovered d) {
    if (d.id == "other" && d.addr.to_string() == "10.77.0.1:40000") ++seen;
    return true;
  };
  o.pace = std::chrono::milliseconds(50);
  std::jthread loop([&](std::stop_token st) { EXPECT_TRUE(discovery::run(o, st)); });

  // The loop's announcement arrives on the other socket, sent to the veth network's broadcast.
  // Its first one waits for the loop's thread to start and read the interfaces, which a loaded
  // machine can hold up past any one poll: the test waits for the announcement itself.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < until) {
    pollfd p{*other, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[2048];
    ssize_t n = ::recv(*other, buf, sizeof buf, 0);
    heard = n > 0 && std::string_view(buf, static_cast<size_t>(n)) == discovery::announcement("me", "Desk", 50123, "1.0");
  }
  EXPECT_TRUE(heard);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(discovery::kPort);
  to.sin_addr.s_addr = htonl(0x0A4D00FF);  // 10.77.0.255
  const std::string theirs = discovery::announcement("other", "Laptop", 40000, "");
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen == 0 && std::chrono::steady_clock::now() < until) {
    ::sendto(*other, theirs.data(), theirs.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(seen.load(), 0);
  loop.request_stop();
  loop.join();
  ::close(*other);
}

}  // namespace
}  // namespace marrowvane_core::wake
