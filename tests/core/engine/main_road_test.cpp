// The main road: the pointer crosses from this computer to the one beside it and back, with
// keys mapped on the way, seen from both engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands every Send to `to` of the effects over to the other engine, as the network would.
std::vector<std::string> deliver(const Effects& effects, const std::string& from, const std::string& to, Engine& other) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    if (const auto* s = e.get_if<Effect::Send>(); s && s->to == to)
      for (const auto& r : other.on_message(from, s->message)) out.push_back(describe(r));
  }
  return out;
}

struct MainRoad : ::testing::Test {
  static EngineSettings settings() {
    EngineSettings s = Desk::quiet();
    s.edge_resistance = 50;
    s.swap_meta_control = true;
    return s;
  }
  DeviceInfo a_info = computer("A", {{0, 0, 1920, 1080}}, Os::Linux);
  DeviceInfo b_info = computer("B", {{0, 0, 1440, 900}}, Os::MacOs);
  Desk a{a_info, {{"A", {0, 0}}, {"B", {1920, 0}}}, settings()};
  Desk b{b_info, {{"A", {0, 0}}, {"B", {1920, 0}}}, settings()};

  void SetUp() override {
    a.connect(b_info);
    b.connect(a_info);
  }
};

TEST_F(MainRoad, CrossesOnTheFifthPushMapsKeysAndComesBack) {
  EXPECT_THAT(a.move(1900, 500, 0, 0).effects, IsEmpty());
  // Pushes of 10 against the right edge: the system keeps the pointer at x 1919.
  a.move(1919, 500, 19, 0);
  for (int i = 0; i < 4; ++i) {
    const Routed r = a.move(1919, 500, 10, 0);
    EXPECT_EQ(r.verdict, Verdict::Pass) << "push " << i + 1;
    EXPECT_THAT(r.effects, IsEmpty());
  }
  const Routed crossed = a.move(1919, 500, 10, 0);
  EXPECT_EQ(crossed.verdict, Verdict::Swallow);
  EXPECT_THAT(words(crossed.effects),
              ElementsAre("Grab(true)", "Broadcast(PointerAt B)", "Send(B, Enter 9,500)", "Changed"));
  EXPECT_EQ(a->home_at, (Point{1919, 500}));
  EXPECT_THAT(deliver(crossed.effects, "A", "B", b.engine()), ElementsAre("Inject(MoveTo 9,500)", "Changed"));
  EXPECT_EQ(b->controlled_by, "A");

  // On B the pointer follows, scaled by nothing, and Control+C arrives as Command+C.
  EXPECT_THAT(words(a.move(1919, 500, 30, 40).effects), ElementsAre("Send(B, MouseMove 39,540)"));
  std::vector<std::string> typed;
  for (auto [code, down] : {std::pair{KeyCode::ControlLeft, true}, {KeyCode::KeyC, true}, {KeyCode::KeyC, false},
                            {KeyCode::ControlLeft, false}}) {
    const Routed r = a.key(code, down);
    EXPECT_EQ(r.verdict, Verdict::Swallow);
    for (const auto& w : deliver(r.effects, "A", "B", b.engine())) typed.push_back(w);
  }
  EXPECT_THAT(typed, ElementsAre("Inject(Key MetaLeft down)", "Inject(Key KeyC down)", "Inject(Key KeyC up)",
                                 "Inject(Key MetaLeft up)"));

  // Back across B's left edge: three pushes of 20 reach the resistance.
  EXPECT_THAT(words(a.move(1919, 500, -39, 0).effects), ElementsAre("Send(B, MouseMove 0,540)"));
  a.move(1919, 500, -20, 0);
  a.move(1919, 500, -20, 0);
  const Routed back = a.move(1919, 500, -20, 0);
  EXPECT_EQ(back.verdict, Verdict::Swallow);
  EXPECT_THAT(words(back.effects), ElementsAre("Send(B, Leave)", "Broadcast(PointerAt A)", "Grab(false)",
                                               "Warp(1900,540)", "Changed"));
  EXPECT_TRUE(a->mode.local());
  EXPECT_THAT(deliver(back.effects, "A", "B", b.engine()), ElementsAre("Inject(ReleaseAll)", "Changed"));
  EXPECT_FALSE(b->controlled_by);
  EXPECT_EQ(b->pointer_at, "A");

  // The first movement after the warp settles it; the pointer is home again.
  EXPECT_EQ(a.move(1899, 540, -1, 0).verdict, Verdict::Pass);
  EXPECT_EQ(a->warp_state, WarpState::Settled);
  const auto past = a->recent_past(a.clock.wall_ms());
  EXPECT_EQ(past[0], "0 s before  \u00b7  The pointer went from Computer A to Computer B, across Computer A's right edge");
  EXPECT_EQ(past[1], "0 s before  \u00b7  The pointer went from Computer B to Computer A, across Computer B's left edge");
}

TEST_F(MainRoad, InputFromAComputerThatIsNotDrivingIsIgnored) {
  protocol::body::Key key{KeyCode::KeyA, true, std::nullopt};
  EXPECT_THAT(b->on_message("A", Message(key)), IsEmpty());
  b->on_message("A", Message(protocol::body::Enter{10, 10, std::nullopt, 0}));
  EXPECT_THAT(words(b->on_message("A", Message(key))), ElementsAre("Inject(Key KeyA down)"));
  EXPECT_THAT(b->on_message("C", Message(key)), IsEmpty());
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
