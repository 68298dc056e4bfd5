// Sleep, wake and a switch to another desktop as the runtime loop's commands, and link tests
// asked for twice in a row.
#include <gtest/gtest.h>

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/input/input.h"
#include "core/log.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using marrowvane_platform::PowerEvent;
using mc::engine::LocalInput;
using Kind = Message::Kind;

class PowerTest : public CoreFixture {
 protected:
  void power(PowerEvent event) { handle_command(*s, RuntimeCommand::Power{event}); }
  // This computer drives B: the pointer crossed its right edge.
  void drive(Peer& b) {
    on_local_input(*s, LocalInput::Move{1919, 500, 0, 0});
    on_local_input(*s, LocalInput::Move{1919, 500, 5, 0});
    ASSERT_TRUE(platform->grabbed());
    b.received();
  }
  // The platform calls made after the first `from`, those starting with `prefix`.
  std::vector<std::string> calls_after(size_t from, std::string_view prefix = {}) {
    auto all = platform->calls();
    std::vector<std::string> out;
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].starts_with(prefix)) out.push_back(all[i]);
    return out;
  }
  bool left(Peer& b) {
    for (auto& m : b.received())
      if (m.kind() == Kind::Leave) return true;
    return false;
  }
};

TEST_F(PowerTest, SleepBringsThePointerHomeThenLetsTheComputerSleep) {
  Peer b = connect();
  drive(b);
  size_t mark = platform->calls().size();
  mc::log::Capture logs;
  power(PowerEvent::Sleep);
  EXPECT_TRUE(logs.contains("going to sleep"));
  EXPECT_FALSE(platform->grabbed());
  EXPECT_TRUE(left(b));
  // Not the lost-input road: the pointer came home in order, and the inhibitor is let go after.
  auto calls = calls_after(mark);
  auto ungrab = std::find(calls.begin(), calls.end(), "set_grab off");
  auto awake = std::find(calls.begin(), calls.end(), "keep_awake off");
  ASSERT_NE(awake, calls.end());
  EXPECT_LT(ungrab, awake);

  // Sleeping while at home still lets the computer sleep.
  mark = platform->calls().size();
  power(PowerEvent::Sleep);
  EXPECT_EQ(calls_after(mark, "keep_awake"), std::vector<std::string>{"keep_awake off"});
}

TEST_F(PowerTest, WakeRedialsEveryPairedComputerAndKeepsADrivenComputerAwake) {
  const std::string low(64, '0'), high(64, 'f');
  s->paired->write()->emplace(low, mc::config::Paired{.name = "Low"});
  s->paired->write()->emplace(high, mc::config::Paired{.name = "High"});
  for (int i = 0; i < 4; ++i)
    for (const auto& id : {low, high}) s->net->dials().note_dial_failed(id);
  mc::log::Capture logs;
  size_t mark = platform->calls().size();
  power(PowerEvent::Wake);
  EXPECT_TRUE(logs.contains("awake again"));
  EXPECT_FALSE(s->net->dials().backoff(low));
  EXPECT_FALSE(s->net->dials().backoff(high));
  EXPECT_TRUE(calls_after(mark, "keep_awake").empty());  // nobody drives this computer

  // Driven by B with keep-awake on: kept awake again; with it off, not.
  connect();
  engine_on_input_message(*s, "B", Message(Message::Enter{}));
  s->config.lock()->keep_awake = true;
  mark = platform->calls().size();
  power(PowerEvent::Wake);
  EXPECT_EQ(calls_after(mark, "keep_awake"), std::vector<std::string>{"keep_awake on"});
  s->config.lock()->keep_awake = false;
  mark = platform->calls().size();
  power(PowerEvent::Wake);
  EXPECT_TRUE(calls_after(mark, "keep_awake").empty());
}

TEST_F(PowerTest, InputGoingToAnotherDesktopBringsThePointerHome) {
  Peer b = connect();
  drive(b);
  mc::log::Capture logs;
  power(PowerEvent::DesktopSwitch);
  EXPECT_TRUE(logs.contains("input went to another desktop; the pointer comes home"));
  EXPECT_FALSE(platform->grabbed());
  auto engine = s->pointer.engine.lock();
  EXPECT_EQ((*engine)->mode.kind, mc::engine::Mode::Kind::Local);
}

TEST_F(PowerTest, ALinkTestRunningIsNotStartedAgain) {
  using Stage = mc::probe::Stage;
  auto entry = [&] { return s->feed.status.lock()->link_tests.at("B"); };
  s->feed.view_changed = false;
  handle_command(*s, RuntimeCommand::TestLink{"B"});
  EXPECT_TRUE(s->feed.view_changed);
  EXPECT_EQ(entry().stage, Stage::latency);
  const uint64_t started = entry().started_ms;
  EXPECT_EQ(started, clock.wall_ms());

  // A request while it runs, at any running stage, changes nothing.
  for (Stage running : {Stage::latency, Stage::download, Stage::upload}) {
    s->feed.status.lock()->link_tests["B"].stage = running;
    clock.advance(std::chrono::seconds(1));
    handle_command(*s, RuntimeCommand::TestLink{"B"});
    EXPECT_EQ(entry().stage, running);
    EXPECT_EQ(entry().started_ms, started);
  }
  // Once it ended, a new request starts afresh.
  for (Stage ended : {Stage::done, Stage::failed}) {
    s->feed.status.lock()->link_tests["B"].stage = ended;
    s->feed.status.lock()->link_tests["B"].error = "gone";
    clock.advance(std::chrono::seconds(1));
    handle_command(*s, RuntimeCommand::TestLink{"B"});
    EXPECT_EQ(entry().stage, Stage::latency);
    EXPECT_EQ(entry().started_ms, clock.wall_ms());
    EXPECT_FALSE(entry().error);
  }
}

}  // namespace
}  // namespace marrowvane::runtime::testing
