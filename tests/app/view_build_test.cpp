// The View built from the core: the engine's picture, the rows from everything that knows a
// computer, the blocked list, and a chord that stays in the engine.
#include "app/view_build.h"

#include <gtest/gtest.h>

#include "app/runtime/core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using ViewBuild = CoreFixture;

TEST_F(ViewBuild, QuietCoreAndACoreWithAPeer) {
  auto quiet = marrowvane::build_view(*s);
  EXPECT_TRUE(quiet.blocked.empty());
  EXPECT_TRUE(quiet.engine.peers.empty());
  EXPECT_TRUE(quiet.engine.mode.local());
  EXPECT_FALSE(quiet.engine.controlled_by);
  EXPECT_FALSE(quiet.watch_dragging);
  EXPECT_FALSE(quiet.status.watching);
  EXPECT_EQ(quiet.engine.local.id, s->net->id());
  EXPECT_EQ(quiet.facts.os, mc::device::Os::Linux);

  connect("B", "Bee");
  s->blocked->write()->insert("Z");
  (*s->pointer.engine.lock())->recorded = mc::hotkeys::Chord{};
  auto busy = marrowvane::build_view(*s);
  ASSERT_TRUE(busy.engine.peers.contains("B"));
  ASSERT_EQ(quiet.rows.size(), 0u);
  ASSERT_EQ(busy.rows.size(), 1u);
  EXPECT_EQ(busy.rows[0].id, "B");
  EXPECT_EQ(busy.blocked, std::set<std::string>{"Z"});
  ASSERT_FALSE(busy.engine.placed.empty());
  EXPECT_EQ(busy.engine.placed.front().info.id, s->net->id()) << "this computer first";
  EXPECT_FALSE(busy.engine.recorded) << "the chord is not the View's to take";
  EXPECT_TRUE((*s->pointer.engine.lock())->recorded.has_value());
  // View JSON round trip: what a served window receives reads back the same.
  auto again = ipc::View::deserialize(ipc::View::serialize(busy));
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->engine.peers.size(), busy.engine.peers.size());
  EXPECT_EQ(again->rows, busy.rows);
}

// A link being proved after a wake or a network change shows as not known yet ("connecting")
// in the View until the peer answers, while the runtime keeps its path for the streams.
TEST_F(ViewBuild, ALinkBeingProvedShowsAsNotKnownYetUntilAnswered) {
  auto b = connect("B", "Bee");
  mc::rows::Link direct;
  direct.direct = true;
  direct.rtt_ms = 4;
  s->feed.status.lock()->connected["B"] = direct;
  s->net->peers().set_in_doubt("B", b.session, true);
  auto proving = marrowvane::build_view(*s);
  ASSERT_TRUE(proving.status.connected.contains("B"));
  EXPECT_EQ(proving.status.connected.at("B").direct, std::nullopt);
  ASSERT_EQ(proving.rows.size(), 1u);
  ASSERT_TRUE(proving.rows[0].link);
  EXPECT_EQ(proving.rows[0].link->direct, std::nullopt);
  EXPECT_EQ(s->feed.status.lock()->connected.at("B"), direct) << "the runtime keeps the path";

  s->net->peers().set_in_doubt("B", b.session, false);
  auto answered = marrowvane::build_view(*s);
  EXPECT_EQ(answered.status.connected.at("B"), direct);
  ASSERT_EQ(answered.rows.size(), 1u);
  EXPECT_EQ(answered.rows[0].link, std::optional<mc::rows::Link>(direct));
}

}  // namespace
}  // namespace marrowvane::runtime::testing
