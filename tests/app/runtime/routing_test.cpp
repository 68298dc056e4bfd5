// The routing services on one core's state: port forwards brought in line with the settings
// and the connected computers, and internet routing with the desktop's proxy setting kept in a
// keyfile of the test's own.
#include "app/runtime/routing/routing.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include "app/log_capture.h"
#include "app/runtime/core_fixture.h"
#include "app/runtime/routing/proxy_mark.h"
#include "support/tcp.h"
#include "platform/linux/system_proxy.h"

namespace marrowvane::runtime::testing {
namespace {

namespace system_proxy = marrowvane_platform::linux_::system_proxy;
using ForwardKind = ipc::ForwardState::Kind;
using namespace routing;


// A port another program listens on, for the test's lifetime.
struct Taken {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  Taken() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Taken() { ::close(fd); }
};

class RoutingTest : public CoreFixture {
 protected:
  asio::io_context context;

  RoutingTest() {
    system_proxy::testing::use_keyfile(folder / "proxy.keyfile");
    mc::log::set_filter("info");
  }
  ~RoutingTest() override {
    mc::log::set_filter(std::getenv("MARROWVANE_LOG") ? std::getenv("MARROWVANE_LOG") : "warn");
    stop_all(*s, s->config.lock()->proxy_port);
    context.restart();
    context.poll();
    system_proxy::testing::use_keyfile({});
  }
  // Runs one service run to its end on the test's runtime.
  void finish(mc::async::Task<void> run) {
    bool done = false;
    asio::co_spawn(context, std::move(run), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) {
      context.restart();
      context.run_one_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done);
  }
  ipc::Status status() { return *s->feed.status.lock(); }
};

TEST_F(RoutingTest, ForwardsFollowTheSettingsAndTheConnectedComputers) {
  marrowvane_test::LogCapture log;
  Taken taken;
  const uint16_t p1 = marrowvane_test::free_tcp_port(), p2 = marrowvane_test::free_tcp_port(), p3 = marrowvane_test::free_tcp_port();
  {
    auto c = s->config.lock();
    c->forwards = {{p1, "B", "localhost", 80, true},
                   {p1, "B", "elsewhere", 81, true},
                   {p2, "C", "localhost", 22, true},
                   {p3, "B", "localhost", 23, false},
                   {taken.port, "B", "localhost", 24, true}};
  }
  s->feed.status.lock()->connected["B"] = {};
  finish(port_forwards_task(s));
  auto forwards = status().forwards;
  ASSERT_EQ(forwards.size(), 4u);
  EXPECT_EQ(forwards[p1].kind, ForwardKind::Listening);
  EXPECT_EQ(forwards[p1].stats, mc::proxy::Snapshot{});
  EXPECT_EQ(forwards[p2].kind, ForwardKind::Waiting);
  EXPECT_EQ(forwards[p3].kind, ForwardKind::Off);
  EXPECT_EQ(forwards[taken.port].kind, ForwardKind::Failed);
  const std::string failed = "Port " + std::to_string(taken.port) + " could not be listened on: Address already in use";
  EXPECT_EQ(forwards[taken.port].text, failed);
  EXPECT_TRUE(log.has("forwarding port " + std::to_string(p1) + " to localhost:80 through"));

  // Nothing changed: no redraw, and the failure is not logged again.
  const uint64_t version = s->feed.view_version.load();
  finish(port_forwards_task(s));
  EXPECT_EQ(s->feed.view_version.load(), version);
  EXPECT_EQ(log.count(failed), 1u);

  // The first forward edited in place: the old one is stopped with its own target named.
  s->config.lock()->forwards[0].host = "moved";
  finish(port_forwards_task(s));
  EXPECT_TRUE(log.has("no longer forwarding port " + std::to_string(p1) + " to localhost:80"));
  EXPECT_TRUE(log.has("forwarding port " + std::to_string(p1) + " to moved:80 through"));

  // B goes: its forwards stop and wait.
  s->feed.status.lock()->connected.clear();
  finish(port_forwards_task(s));
  EXPECT_EQ(status().forwards[p1].kind, ForwardKind::Waiting);
  EXPECT_TRUE(log.has("no longer forwarding port " + std::to_string(p1) + " to moved:80"));
  EXPECT_EQ(status().forwards[taken.port].kind, ForwardKind::Waiting);

  // An empty list stops everything.
  s->feed.status.lock()->connected["B"] = {};
  finish(port_forwards_task(s));
  s->config.lock()->forwards.clear();
  finish(port_forwards_task(s));
  EXPECT_TRUE(status().forwards.empty());
}

TEST_F(RoutingTest, TheRouteFollowsTheSettingsAndTheDesktopProxyFollowsTheRoute) {
  marrowvane_test::LogCapture log;
  const uint16_t port = marrowvane_test::free_tcp_port();
  {
    auto c = s->config.lock();
    c->internet_via = "B";
    c->proxy_port = port;
    c->set_system_proxy = true;
  }
  finish(route_internet_task(s));
  auto routing = status().routing;
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->via, "B");
  EXPECT_EQ(routing->port, port);
  EXPECT_EQ(routing->error, std::nullopt);
  EXPECT_EQ(routing->system_proxy.kind, ipc::SystemProxy::Kind::On) << routing->system_proxy.text;
  EXPECT_TRUE(system_proxy::is_set(port));
  EXPECT_EQ(proxy_mark::noted(), std::set<uint16_t>{port});
  EXPECT_TRUE(log.has("routing this computer's internet traffic through"));

  // Only the system proxy switch changes: the same proxy runs on, the setting is put back.
  s->config.lock()->set_system_proxy = false;
  finish(route_internet_task(s));
  EXPECT_EQ(status().routing->system_proxy.kind, ipc::SystemProxy::Kind::Off);
  EXPECT_FALSE(system_proxy::is_set(port));
  EXPECT_EQ(proxy_mark::noted(), std::set<uint16_t>{});
  EXPECT_EQ(log.count("routing this computer's internet traffic through"), 1u);

  // Another port: the old one is put back and freed, the new one pointed at.
  const uint16_t moved = marrowvane_test::free_tcp_port();
  {
    auto c = s->config.lock();
    c->set_system_proxy = true;
    c->proxy_port = moved;
  }
  finish(route_internet_task(s));
  EXPECT_EQ(status().routing->port, moved);
  EXPECT_TRUE(system_proxy::is_set(moved));
  EXPECT_EQ(proxy_mark::noted(), std::set<uint16_t>{moved});

  // The proxy sees the route's counters after a refresh.
  {
    std::lock_guard lock(s->routes->route_mutex);
    s->routes->route->proxy.stats()->note_error("seen");
  }
  refresh_stats(*s);
  EXPECT_EQ(status().routing->stats.last_error, "seen");

  // Routing off: no route shown, the desktop proxy put back.
  s->config.lock()->internet_via.reset();
  finish(route_internet_task(s));
  EXPECT_FALSE(status().routing);
  EXPECT_FALSE(system_proxy::is_set(moved));
  EXPECT_TRUE(log.has("system proxy put back from port " + std::to_string(moved)));
  EXPECT_FALSE(std::filesystem::exists(folder / proxy_mark::kFileName));
}

TEST_F(RoutingTest, AProxyThatCannotListenShowsWhyAndLeavesTheDesktopAlone) {
  Taken taken;
  {
    auto c = s->config.lock();
    c->internet_via = "B";
    c->proxy_port = taken.port;
  }
  finish(route_internet_task(s));
  auto routing = status().routing;
  ASSERT_TRUE(routing);
  EXPECT_EQ(routing->error,
            "The proxy could not listen on port " + std::to_string(taken.port) + ": Address already in use");
  EXPECT_EQ(routing->system_proxy.kind, ipc::SystemProxy::Kind::Off);
  EXPECT_FALSE(system_proxy::is_set(taken.port));
}

TEST_F(RoutingTest, WithoutNetworkingNothingRoutesAndAProxyLeftByAnEarlierRunIsPutBack) {
  marrowvane_test::LogCapture log;
  const uint16_t port = marrowvane_test::free_tcp_port();
  // Left by a run that kept no notes: the settings, routing with the system proxy, say it may be.
  ASSERT_TRUE(system_proxy::set(port));
  s->net.reset();
  {
    auto c = s->config.lock();
    c->internet_via = "B";
    c->proxy_port = port;
  }
  finish(route_internet_task(s));
  EXPECT_FALSE(status().routing);
  EXPECT_FALSE(system_proxy::is_set(port));
  EXPECT_TRUE(log.has("system proxy put back from port " + std::to_string(port)));
}

// A start without routing looks at the desktop's proxy only where a run noted that it pointed it
// there: every noted port is put back and forgotten, whatever port the settings name now, and a
// setting no run noted is left as it is.
TEST_F(RoutingTest, AStartPutsBackWhatARunNotedAndLeavesAloneWhatNoneDid) {
  struct Case {
    const char* name;
    bool noted;
    bool settings_name_it;
    bool put_back;
  } cases[] = {
      {"noted at the settings' port", true, true, true},
      {"noted at a port the settings no longer name", true, false, true},
      {"set by no run of ours", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marrowvane_test::LogCapture log;
    const uint16_t port = marrowvane_test::free_tcp_port();
    ASSERT_TRUE(system_proxy::set(port));
    if (c.noted) ASSERT_TRUE(proxy_mark::note(port));
    {
      auto config = s->config.lock();
      config->internet_via.reset();
      config->proxy_port = c.settings_name_it ? port : static_cast<uint16_t>(port + 1);
    }
    finish(route_internet_task(s));
    EXPECT_EQ(system_proxy::is_set(port), !c.put_back);
    EXPECT_EQ(log.has("system proxy put back from port " + std::to_string(port)), c.put_back);
    EXPECT_EQ(proxy_mark::noted(), std::set<uint16_t>{});
    ASSERT_TRUE(system_proxy::clear(port));
  }
}

}  // namespace
}  // namespace marrowvane::runtime::testing
