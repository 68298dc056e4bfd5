// Two real copies of the program in two network namespaces, coming back together:
// - strangers with screens pair through their windows (Alpha asks, Bravo allows, Alpha confirms)
//   and both save one and the same layout at once; a link test asked twice in a row runs once;
// - paired and connected, their link goes down until the session ends, their addresses move to
//   another subnet on both ends, and the link comes up: they find each other again by discovery
//   and reconnect by themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "app/test_copy.h"
#include "app/two_computers.h"
#include "net/endpoint.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane::ipc::Request;
using marrowvane_test::Computer;
using marrowvane_test::eventually;
using marrowvane_test::TwoComputers;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int in_namespace(const std::string& netns, const std::string& command) {
  return std::system(("ip -n " + netns + " " + command + " >/dev/null 2>&1").c_str());
}

TEST(TwoComputersOnXvfb, PairingLeavesOneLayoutOnBothAtOnceAndALinkTestRunsOnce) {
  auto screens = marrowvane_test::two_screens({1280, 800}, {1024, 768});
  if (!screens.why.empty()) GTEST_SKIP() << screens.why;
  TwoComputers desk("cb", "10.79.2");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(false);
  desk.start(desk.a, {"--serve"}, screens.a->display());
  desk.start(desk.b, {"--serve"}, screens.b->display());
  auto alpha = TwoComputers::window_on(desk.a), bravo = TwoComputers::window_on(desk.b);
  ASSERT_TRUE(alpha && bravo) << desk.outputs();
  const Computer &a = desk.a, &b = desk.b;

  ASSERT_TRUE(desk.pair(*alpha, *bravo)) << desk.outputs();

  // Both settings list the other and hold one layout with both computers side by side.
  auto one_layout = [&] {
    auto la = TwoComputers::saved(a), lb = TwoComputers::saved(b);
    return la.paired.count(b.id) == 1 && lb.paired.count(a.id) == 1 && la.layout.positions.size() == 2 &&
           la.layout.positions == lb.layout.positions;
  };
  EXPECT_TRUE(eventually(one_layout, 5s)) << desk.outputs();
  auto positions = TwoComputers::saved(a).layout.positions;
  if (positions.size() == 2) EXPECT_NE(positions[a.id].x, positions[b.id].x);

  // Two link test requests in a row: one test runs, and it ends.
  alpha->send(Request::TestLink{b.id});
  alpha->send(Request::TestLink{b.id});
  EXPECT_TRUE(eventually(
      [&] {
        auto tests = alpha->view()->status.link_tests;
        auto it = tests.find(b.id);
        return it != tests.end() && (it->second.stage == marrowvane_core::probe::Stage::done ||
                                     it->second.stage == marrowvane_core::probe::Stage::failed);
      },
      30s))
      << desk.outputs();
  EXPECT_TRUE(eventually([&] { return count_of(desk.outputs(), "link test to Bravo") == 1; }, 2s)) << desk.outputs();
}

TEST(TwoComputers, TheLinkGoesDownTheAddressesMoveAndTheyReconnectByThemselves) {
  TwoComputers desk("cr", "10.79.3");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true);
  // The cut link ends both sessions after the idle timeout, shortened from a release's 15 s.
  const marrowvane_test::Env quick_idle{{marrowvane_net::kIdleTimeoutVariable, "6"}};
  desk.program = marrowvane_test::test_copy_program();
  desk.start(desk.a, {"--headless"}, {}, quick_idle);
  desk.start(desk.b, {"--headless"}, {}, quick_idle);
  // Sessions started on either side, counted from both logs.
  auto sessions = [&] {
    const auto out = desk.outputs();
    return count_of(out, "connected to Bravo") + count_of(out, "connected to Alpha");
  };
  ASSERT_TRUE(eventually([&] { return sessions() >= 2; }, 30s)) << desk.outputs();
  const auto& net = desk.network();

  // The link goes: each side's session ends with its reason once the peer stays silent.
  ASSERT_EQ(in_namespace(net.a(), "link set " + net.link_a() + " down"), 0);
  ASSERT_TRUE(eventually([&] { return count_of(desk.outputs(), "disconnected from ") >= 2; }, 40s))
      << desk.outputs();

  // Both ends move to another subnet while the link is down, then it comes back up.
  ASSERT_EQ(in_namespace(net.a(), "addr flush dev " + net.link_a()), 0);
  ASSERT_EQ(in_namespace(net.b(), "addr flush dev " + net.link_b()), 0);
  ASSERT_EQ(in_namespace(net.a(), "addr add 10.79.4.1/24 dev " + net.link_a()), 0);
  ASSERT_EQ(in_namespace(net.b(), "addr add 10.79.4.2/24 dev " + net.link_b()), 0);
  ASSERT_EQ(in_namespace(net.a(), "link set " + net.link_a() + " up"), 0);
  EXPECT_TRUE(eventually([&] { return sessions() >= 4; }, 20s)) << desk.outputs();
  EXPECT_NE(desk.outputs().find("the network changed"), std::string::npos) << desk.outputs();
}

}  // namespace
