// Two computers in two network namespaces joined by a veth pair, each a process of this program
// with its own configuration folder and the other paired: they find each other on udp/24800,
// connect by key and test the link; then one passes on a wake-up that the other hears on ports
// 9 and 7, and a second one within 5 s is declined. The namespaces need root; elsewhere the test
// is skipped.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/async/async.h"
#include "core/device.h"
#include "core/wake.h"
#include "net/endpoint.h"
#include "net/link_test_run.h"
#include "net/next_event.h"
#include "support/async_run.h"
#include "support/udp.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::listen_on;
using testing::next_event;
namespace fs = std::filesystem;

constexpr const char* kRole = "MARROWVANE_TEST_ENDPOINT_ROLE";
constexpr const char* kPeer = "MARROWVANE_TEST_ENDPOINT_PEER";
constexpr std::string_view kMac = "0a:1b:2c:3d:4e:5f";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EndpointInNamespaces, TwoComputersConnectTestTheLinkAndPassOnAWakeUp) {
  const std::string tag = std::to_string(::getpid());
  const std::string ns_a = "mva" + tag, ns_b = "mvb" + tag;
  if (::geteuid() != 0 || sh("ip netns add " + ns_a) != 0) GTEST_SKIP() << "network namespaces need root here";
  ASSERT_EQ(sh("ip netns add " + ns_b), 0);
  const std::string va = "va" + tag, vb = "vb" + tag;
  const int links = sh("ip link add " + va + " netns " + ns_a + " type veth peer name " + vb + " netns " + ns_b +
                       " && ip -n " + ns_a + " addr add 10.78.0.1/24 dev " + va + " && ip -n " + ns_b +
                       " addr add 10.78.0.2/24 dev " + vb + " && ip -n " + ns_a + " link set " + va + " up && ip -n " +
                       ns_b + " link set " + vb + " up && ip -n " + ns_a + " link set lo up && ip -n " + ns_b +
                       " link set lo up && ip -n " + ns_a + " route add default dev " + va + " && ip -n " + ns_b +
                       " route add default dev " + vb);

  const fs::path root = fs::temp_directory_path() / ("marrowvane-endpoint-" + tag);
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  auto id_a = identity::load_or_create_file(root / "a");
  auto id_b = identity::load_or_create_file(root / "b");
  int status = -1;
  if (links == 0 && id_a && id_b) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto child = [&](const std::string& ns, const std::string& role, const std::string& peer) {
      return "timeout 120 ip netns exec " + ns + " env " + kRole + "=" + role + " " + kPeer + "=" + peer +
             " MARROWVANE_CONFIG_DIR=" + (root / role).string() + " '" + self +
             "' --gtest_filter=EndpointInNamespaces.Child >" + (root / (role + ".log")).string() + " 2>&1";
    };
    const std::string both = "( " + child(ns_a, "a", id_b->id()) + " & pa=$!; " + child(ns_b, "b", id_a->id()) +
                             "; rb=$?; wait $pa; ra=$?; exit $((ra * 16 + rb)) )";
    status = std::system(both.c_str());
  }
  sh("ip netns del " + ns_a);
  sh("ip netns del " + ns_b);
  ASSERT_EQ(links, 0);
  ASSERT_TRUE(id_a && id_b);
  const std::string log_a = read_all(root / "a.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "computer a:\n" << log_a << "\ncomputer b:\n" << read_all(root / "b.log");
  // Computer a ran the link test only if it says so.
  EXPECT_NE(log_a.find("link test: rtt "), std::string::npos) << log_a;
  if (auto at = log_a.find("link test: "); at != std::string::npos)
    std::printf("%s\n", log_a.substr(at, log_a.find('\n', at) - at).c_str());
  fs::remove_all(root);
}

// Waits until a magic packet for the address came in on both sockets.
bool heard_wake_up(int nine, int seven, std::chrono::seconds within) {
  const auto want = wake::magic_packet(*wake::Mac::from_str(kMac));
  bool on_nine = false, on_seven = false;
  const auto until = std::chrono::steady_clock::now() + within;
  while (!(on_nine && on_seven) && std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{nine, POLLIN, 0}, {seven, POLLIN, 0}};
    if (::poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      std::array<uint8_t, 2048> buf{};
      ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n == static_cast<ssize_t>(want.size()) && std::equal(want.begin(), want.end(), buf.begin()))
        (i == 0 ? on_nine : on_seven) = true;
    }
  }
  return on_nine && on_seven;
}

// One computer: computer a tests the link and passes on the wake-up; computer b hears it.
TEST(EndpointInNamespaces, Child) {
  const char* role = std::getenv(kRole);
  if (!role) GTEST_SKIP() << "runs only as one of the two computers";
  const bool is_a = std::string_view(role) == "a";
  const std::string peer = std::getenv(kPeer);
  auto me = identity::load_or_create_file(std::getenv("MARROWVANE_CONFIG_DIR"));
  ASSERT_TRUE(me) << me.error().chain();

  NetConfig config{*me};
  (*config.paired->write())[peer] = config::Paired{is_a ? "Bravo" : "Alpha"};
  auto [tx, rx] = async::channel<NetEvent>(100'000);
  auto events = std::move(rx);
  auto net = Net::new_(me->public_key(), std::nullopt, std::move(tx));
  {
    auto device = config.device->write();
    device->id = net->id();
    device->name = is_a ? "Alpha" : "Bravo";
    device->app_version = "1.0.0";
  }
  const int nine = is_a ? -1 : listen_on(9), seven = is_a ? -1 : listen_on(7);
  if (!is_a) ASSERT_TRUE(nine >= 0 && seven >= 0);

  asio::io_context ctx;
  asio::co_spawn(ctx, run_endpoint(config, net), asio::detached);
  // The closure outlives the coroutine that refers to it.
  auto body_fn = [&]() -> asio::awaitable<bool> {
    auto listening = co_await next_event<NetEvent::Listening>(events, 10s);
    EXPECT_TRUE(listening && listening->port != 0);
    auto connected = co_await next_event<NetEvent::Connected>(events, 60s);
    if (!connected) co_return false;
    EXPECT_EQ(connected->device.id, peer);
    if (!is_a) co_return true;
    auto connection = net->peers().connection_of(peer);
    if (!connection) co_return false;
    auto test = co_await probe::run_link_test(connection, 5, 10ms, 1s, {});
    const auto summary = test.summary();
    std::printf("link test: %s\n", summary.c_str());
    EXPECT_EQ(test.stage, probe::Stage::done) << summary;
    EXPECT_TRUE(summary.starts_with("rtt ") && summary.find(", down ") != std::string::npos &&
                summary.find(", up ") != std::string::npos)
        << summary;
    co_return true;
  };
  auto body = marrowvane_test::start(ctx, body_fn());
  const auto until = std::chrono::steady_clock::now() + 100s;
  while (!body.done() && std::chrono::steady_clock::now() < until) ctx.run_for(20ms);
  ASSERT_TRUE(body.done());
  EXPECT_TRUE(body.get());

  if (is_a) {
    // Computer b asks this one to wake a third computer that sits on b's network.
    const std::string third = identity::Identity::generate().id();
    wake::PairedMap paired{{peer, config::Paired{"Bravo"}}, {third, config::Paired{"Charlie"}}};
    device::DeviceInfo record;
    record.id = third;
    record.wake = {wake::Wake{*wake::Mac::from_str(kMac), wake::Ipv4{10, 78, 0, 255}, true}};
    std::mutex lock;
    wake::Waker waker;
    const wake::Request request{peer, third, &record, false, "Bravo", "Charlie"};
    auto sent = wake::pass_on(lock, waker, paired, request);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(*sent, 4u);
    auto again = wake::pass_on(lock, waker, paired, request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), wake::text(wake::Declined::TooSoon));
  } else {
    // Keeps answering the link test while it listens.
    std::atomic<int> heard{-1};
    std::thread listen([&] { heard = heard_wake_up(nine, seven, 90s) ? 1 : 0; });
    while (heard < 0) ctx.run_for(20ms);
    listen.join();
    EXPECT_EQ(heard.load(), 1);
  }
  std::fflush(stdout);
  // The endpoint's tasks are left running; the process ends here.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace marrowvane_net
