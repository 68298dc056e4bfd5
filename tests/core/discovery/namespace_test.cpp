// Wake-ups sent to real broadcast addresses, inside a network namespace this test makes for
// itself: the outer test runs this program again under `unshare -rn` with the inner test
// selected, and the inner test joins two links by a veth pair there.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/discovery.h"
#include "core/interfaces.h"
#include "core/wake.h"

namespace marrowvane_core::wake {
namespace {

constexpr const char* kInside = "MARROWVANE_TEST_IN_NETNS";

bool inside() { return std::getenv(kInside) != nullptr; }

// Runs the named test of this program in a new user and network namespace; gives its exit
// status, or -1 when namespaces cannot be made here.
int run_inside(const std::string& test) {
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return -1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string cmd =
      std::string(kInside) + "=1 unshare -rn '" + self + "' --gtest_filter=" + test + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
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

TEST(WakeInNamespace, PacketsReachPortsNineAndSeven) {
  const int status = run_inside("WakeInNamespace.Inner");
  if (status < 0) GTEST_SKIP() << "network namespaces cannot be made here";
  EXPECT_EQ(status, 0);
}

TEST(WakeInNamespace, Inner) {
  if (!inside()) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_EQ(std::system("ip link set lo up && ip link add mv0 type veth peer name mv1 && "
                        "ip addr add 10.77.0.1/24 dev mv0 && ip addr add 10.77.0.2/24 dev mv1 && "
                        "ip link set mv0 up && ip link set mv1 up && ip route add default dev mv0"),
            0);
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

}  // namespace
}  // namespace marrowvane_core::wake
