// The usage history of the real program, two computers connected over QUIC in their own network
// namespaces: a run killed outright is found at the next start, warned about and kept as
// "crashed" with its connection "Crashed"; a run that quits keeps its connection with the path
// and round trips it had, closed here.
#include <gtest/gtest.h>
#include <signal.h>

#include "app/two_computers.h"
#include "core/history.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::eventually;
using marrowvane_test::slurp;
using marrowvane_test::TwoComputers;
namespace history = marrowvane_core::history;

history::Log history_of(const marrowvane_test::Computer& c) {
  auto log = history::Log::deserialize(slurp(c.config / "cache" / "history.json"));
  return log ? *log : history::Log{};
}

TEST(HistoryProcess, AKilledRunIsKeptAsCrashedAndAQuitOneWithItsConnectionClosedHere) {
  TwoComputers desk("mh", "10.79.3");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  desk.write_settings(true);
  auto& killed = desk.start(desk.a, {"--headless"});
  desk.start(desk.b, {"--headless"});
  ASSERT_TRUE(eventually([&] { return killed.out().find("connected to Bravo") != std::string::npos; }, 30s))
      << desk.outputs();
  ASSERT_TRUE(eventually([&] { return history_of(desk.a).sessions.size() == 1; }, 10s)) << desk.outputs();
  const uint64_t first_start = history_of(desk.a).runs.at(0).started;
  killed.signal(SIGKILL);
  killed.wait_exit();

  auto& again = desk.start(desk.a, {"--headless"});
  ASSERT_TRUE(again.says("Marrowvane stopped without closing in the run that started ")) << desk.outputs();
  EXPECT_TRUE(again.says("; its connections are kept as ended there")) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return again.out().find("connected to Bravo") != std::string::npos; }, 30s))
      << desk.outputs();
  ASSERT_TRUE(eventually([&] { return history_of(desk.a).sessions.size() == 2; }, 10s)) << desk.outputs();
  again.signal(SIGTERM);
  ASSERT_EQ(again.wait_exit(), 0) << desk.outputs();

  const history::Log log = history_of(desk.a);
  ASSERT_EQ(log.runs.size(), 2u) << slurp(desk.a.config / "cache" / "history.json");
  EXPECT_EQ(log.runs[0].started, first_start);
  EXPECT_EQ(log.runs[0].how, history::RunEnd::crashed);
  EXPECT_EQ(log.runs[0].ended, std::nullopt);
  EXPECT_EQ(log.runs[1].how, history::RunEnd::quit);
  EXPECT_TRUE(log.runs[1].ended);
  ASSERT_EQ(log.sessions.size(), 2u);
  EXPECT_EQ(log.sessions[0].peer, desk.b.id);
  EXPECT_EQ(log.sessions[0].ended_as, history::Ending::Crashed);
  EXPECT_EQ(log.sessions[0].ended, std::nullopt);
  const history::Session& closed = log.sessions[1];
  EXPECT_EQ(closed.peer, desk.b.id);
  EXPECT_EQ(closed.name, "Bravo");
  EXPECT_EQ(closed.os, "Linux");
  EXPECT_EQ(closed.ended_as, history::Ending::WeClosed);
  EXPECT_EQ(closed.path.last, history::PathKind::direct);
  EXPECT_EQ(closed.path.lan, true) << "the namespaces' network is a private one";
  EXPECT_TRUE(closed.path.rtt_ms);
}

}  // namespace
