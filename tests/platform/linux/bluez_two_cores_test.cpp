// Two computers' network tasks in one network namespace whose loopback carries a private
// address, each with the BlueZ nearby service on one fake BlueZ: local discovery announces
// nothing, so they can only find each other by reading each other's beacon; then they connect
// by key over loopback. The namespace needs root; elsewhere the test is skipped.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/identity.h"
#include "core/nearby.h"
#include "net/endpoint.h"
#include "platform/linux/bluez_nearby.h"
#include "tests/platform/linux/bluez_air.h"
#include "tests/platform/linux/fixtures.h"
#include "tests/support/children.h"
#include "tests/support/udp.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace lx = marrowvane_platform::linux_;
using linux_test::BluezAir;

constexpr const char* kRole = "MARROWVANE_TEST_BLUEZ_CORES";
// The computers' address, on the namespace's loopback: private, so a beacon may carry it.
constexpr const char* kAddress = "10.83.0.1";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(BluezTwoCores, FindEachOtherByBeaconAndConnectOverLoopback) {
  const std::string tag = std::to_string(::getpid());
  const std::string ns = "mvbt" + tag;
  if (::geteuid() != 0 || sh("ip netns add " + ns) != 0) GTEST_SKIP() << "network namespaces need root here";
  const int made = sh("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add " + kAddress + "/32 dev lo");
  const fs::path log = fs::temp_directory_path() / ("marrowvane-bluez-cores-" + tag + ".log");
  int status = -1;
  if (made == 0) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    status = std::system(("timeout 120 ip netns exec " + ns + " env " + kRole + "=1 '" + self +
                          "' --gtest_filter=BluezTwoCores.Child >" + log.string() + " 2>&1")
                             .c_str());
  }
  // Whatever the child started ended with it: a process left would hold the namespace.
  auto left = marrowvane_test::namespace_processes(ns);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = marrowvane_test::namespace_processes(ns);
  }
  for (const auto& p : left) ::kill(p.pid, SIGKILL);
  sh("ip netns del " + ns);
  ASSERT_EQ(made, 0);
  EXPECT_TRUE(left.empty()) << "left running in the namespace: " << marrowvane_test::describe(left);
  std::ifstream in(log);
  std::stringstream out;
  out << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out.str();
  fs::remove(log);
}

// One computer's network object, its radio and the runtime's end of its events.
struct Core {
  NetConfig config{identity::Identity::generate()};
  std::optional<async::Receiver<NetEvent>> events;
  std::shared_ptr<Net> net;
  bool sighted = false;
  bool connected = false;

  explicit Core(const std::string& name) {
    auto [tx, rx] = async::channel<NetEvent>(100'000);
    events = std::move(rx);
    net = Net::new_(config.secret_key.public_key(), std::nullopt, std::move(tx));
    auto device = config.device->write();
    device->id = net->id();
    device->name = name;
    device->app_version = "1.0.0";
    config.nearby = std::make_shared<lx::BluezNearby>();
  }
  void pair(const Core& other, const std::string& name) {
    (*config.paired->write())[other.net->id()] = config::Paired{name};
  }
  // Takes the events so far, noting a sighting of the other by beacon and a connection to it.
  void take(const Core& other) {
    while (auto e = events->try_recv()) {
      if (auto* s = e->get_if<NetEvent::Sighted>(); s && s->discovered.id == other.net->id()) sighted = true;
      if (auto* c = e->get_if<NetEvent::Connected>(); c && c->device.id == other.net->id()) connected = true;
    }
  }
};

EndpointOptions quiet_options() {
  EndpointOptions o;
  o.bind = marrowvane_transport::SocketAddr::v4_addr({10, 83, 0, 1}, 0);
  // Local discovery cannot find the other: each listens on a port of its own, has no interface
  // to announce on, and the namespace has no route for a broadcast.
  o.discovery_port = marrowvane_test::free_udp_port();
  o.interfaces = [] { return Result<std::vector<interfaces::Interface>>(std::vector<interfaces::Interface>{}); };
  o.watch_routes = false;
  return o;
}

TEST(BluezTwoCores, Child) {
  if (!std::getenv(kRole)) GTEST_SKIP() << "runs only inside its namespace";
  linux_test::PrivateBus bus;
  linux_test::EnvVar system{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
  BluezAir air(bus.address());
  Core a("Alpha"), b("Bravo");
  a.pair(b, "Bravo");
  b.pair(a, "Alpha");

  asio::io_context ctx;
  asio::co_spawn(ctx, run_endpoint(a.config, a.net, quiet_options()), asio::detached);
  asio::co_spawn(ctx, run_endpoint(b.config, b.net, quiet_options()), asio::detached);
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (!(a.sighted && b.sighted && a.connected && b.connected) && std::chrono::steady_clock::now() < until) {
    ctx.run_for(20ms);
    a.take(b);
    b.take(a);
  }
  EXPECT_TRUE(a.sighted && b.sighted) << "sighted: Alpha " << a.sighted << ", Bravo " << b.sighted;
  EXPECT_TRUE(a.connected && b.connected) << "connected: Alpha " << a.connected << ", Bravo " << b.connected;
  EXPECT_TRUE(a.net->peers().connection_of(b.net->id()));

  // Each read the other's beacon over the air, in pieces, and found the other's key and address.
  auto reads = air.reads();
  ASSERT_GE(reads.size(), 2u) << testing::PrintToString(air.calls());
  for (const Core* reader : {&a, &b}) {
    const Core* owner = reader == &a ? &b : &a;
    auto it = std::find_if(reads.begin(), reads.end(), [&](const BluezAir::Read& r) {
      auto seen = nearby::decode(r.value);
      return !seen.empty() && seen[0].id == owner->net->id();
    });
    ASSERT_NE(it, reads.end()) << reader->net->id() << " never read the other's beacon";
    EXPECT_GT(it->offsets.size(), 1u);
    for (size_t i = 0; i < it->offsets.size(); ++i) EXPECT_EQ(it->offsets[i], i * BluezAir::kPiece);
    auto seen = nearby::decode(it->value);
    EXPECT_EQ(seen[0].addr.ip.to_string(), kAddress);
  }
  std::fflush(stdout);
  // The endpoints' tasks and radios are left running; the process ends here, with no destructor
  // to stop the bus.
  bus.stop();
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace marrowvane_net
