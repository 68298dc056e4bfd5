// The usage history of the real program, two computers connected over QUIC in their own network
// namespaces, each on a private X server: a run killed outright is found at the next start,
// warned about and kept as "crashed" with its connection "Crashed"; a run that quits keeps its
// connection closed here, with the path and round trips it had and the seconds the user's
// pointer spent on the other computer.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "app/two_computers.h"
#include "core/history.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace std::chrono_literals;
using marrowvane_test::eventually;
using marrowvane_test::Harness;
using marrowvane_test::push_until;
using marrowvane_test::slurp;
using marrowvane_test::TwoComputers;
namespace history = marrowvane_core::history;

constexpr int kWidth = 1280, kHeight = 800;

history::Log history_of(const marrowvane_test::Computer& c) {
  auto log = history::Log::deserialize(slurp(c.config / "cache" / "history.json"));
  return log ? *log : history::Log{};
}

// The pointer-on-the-peer use of the newest session a window of the core was shown.
std::optional<history::Use> pointer_out_shown(const marrowvane::CoreHandle& window) {
  const auto log = window.view()->status.connection_history.ptr();
  if (!log || log->sessions.empty()) return std::nullopt;
  for (const auto& use : log->sessions.back().used)
    if (use.kind == history::Kind::pointer_out) return use;
  return std::nullopt;
}

TEST(HistoryProcess, AKilledRunIsKeptAsCrashedAndAQuitOneWithItsConnectionAndItsUse) {
  auto screens = marrowvane_test::two_screens({kWidth, kHeight}, {kWidth, kHeight});
  if (!screens.why.empty()) GTEST_SKIP() << screens.why;
  TwoComputers desk("mh", "10.79.3");
  if (auto why = desk.why_not(); !why.empty()) GTEST_SKIP() << why;
  Harness user(screens.a->display()), watcher(screens.b->display());
  desk.write_settings(true, kWidth);
  auto& killed = desk.start(desk.a, {"--headless"}, screens.a->display());
  desk.start(desk.b, {"--headless"}, screens.b->display());
  ASSERT_TRUE(eventually([&] { return killed.out().find("connected to Bravo") != std::string::npos; }, 30s))
      << desk.outputs();
  ASSERT_TRUE(eventually([&] { return history_of(desk.a).sessions.size() == 1; }, 10s)) << desk.outputs();
  const uint64_t first_start = history_of(desk.a).runs.at(0).started;
  killed.signal(SIGKILL);
  killed.wait_exit();

  auto& again = desk.start(desk.a, {"--serve"}, screens.a->display());
  ASSERT_TRUE(again.says("Marrowvane stopped without closing in the run that started ")) << desk.outputs();
  EXPECT_TRUE(again.says("; its connections are kept as ended there")) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return again.out().find("connected to Bravo") != std::string::npos; }, 30s))
      << desk.outputs();
  ASSERT_TRUE(eventually([&] { return history_of(desk.a).sessions.size() == 2; }, 10s)) << desk.outputs();
  auto alpha = TwoComputers::window_on(desk.a);
  ASSERT_TRUE(alpha) << desk.outputs();

  // Pushed against the right edge, the user's pointer goes over to Bravo; the usage pass sees it
  // there and the window is shown the use at once.
  watcher.place_pointer(900, 600);
  const auto placed = watcher.pointer();
  user.place_pointer(kWidth - 80, 400);
  user.user_move(1, 0);
  user.user_move(78, 0);
  ASSERT_TRUE(push_until(user, 30, [&] { return watcher.pointer() != placed; })) << desk.outputs();
  ASSERT_TRUE(eventually([&] { return pointer_out_shown(*alpha).has_value(); }, 10s)) << desk.outputs();
  // Whole seconds are counted: the pointer stays there past one before the quit.
  std::this_thread::sleep_for(1500ms);
  alpha.reset();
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
  ASSERT_FALSE(closed.used.empty()) << slurp(desk.a.config / "cache" / "history.json");
  EXPECT_EQ(closed.used[0].kind, history::Kind::pointer_out);
  EXPECT_GE(closed.used[0].secs, 1u);
}

}  // namespace
