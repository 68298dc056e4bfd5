/*
 * Scenarios for the engine's own bookkeeping: replacing a stale record of the local computer, the
 * engine clock never stepping back, the bounded history of past events, pointer announcements when
 * coming home, letting go of a vanished peer, and which computers count as placed when one monitor
 * shows another computer's screen. Most scenarios build a Desk, reach into engine members through
 * ->, and call internal steps such as come_home or let_go directly with a fresh effect list. The
 * last scenario checks that PeerId keeps ids of any length whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Engine, NewReplacesAnOlderRecordOfThisComputerAndPlacesIt) {
  DeviceInfo old = computer("A", {{0, 0, 10, 10}});
  old.name = "old";
  DeviceInfo other = computer("K", {{0, 0, 800, 600}});
  clock::ManualClock clock;
  Layout layout;
  layout.positions = {{"K", {0, 0}}};
  // The known record for "A" named "old" is replaced by the local info. A is then placed to the
  // right of K: K is 800 wide at 0, so A lands at 800,0. Placing it stamps the layout with the
  // clock's wall time.
  Engine e(computer("A", {{0, 0, 1920, 1080}}), layout, {{"A", old}, {"K", other}}, EngineSettings{}, &clock);
  EXPECT_EQ(e.known.at("A").name, "Computer A");
  EXPECT_EQ(e.layout.positions.at("A"), (Offset{800, 0}));
  EXPECT_EQ(e.layout.updated_at, clock.wall_ms());
  EXPECT_EQ(e.pointer_at, "A");
}

TEST(Engine, ClockNeverRunsBackward) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  std::vector<uint64_t> seen;
  // The third stamp, 1200, is earlier than 1500, so the engine clock holds at 1500. The step from
  // 1200 to 1300 is then added, giving 1600.
  for (uint64_t t : {1000, 1500, 1200, 1300}) {
    a->on_local_input_at(LocalInput::Wheel{0, 0}, t);
    seen.push_back(a->engine_clock->second);
  }
  EXPECT_THAT(seen, ElementsAre(1000, 1500, 1500, 1600));
}

TEST(Engine, PastKeepsTheLatest48) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  // Forty-nine entries go in, 48 stay, and the oldest, "0", is dropped, so the front entry is "1".
  for (int i = 0; i < 49; ++i) a->note_past(past::Took{std::to_string(i)});
  ASSERT_EQ(a->past.size(), 48u);
  EXPECT_EQ(std::get<past::Took>(a->past.front().second).peer, "1");
}

TEST(Engine, ComingHomeAnnouncesOnlyAChange) {
  Desk a(computer("A", {{0, 0, 100, 100}}));
  Effects out;
  // The pointer is already at A, so announcing A again yields no effect.
  a->announce_pointer("A", out);
  EXPECT_THAT(out, IsEmpty());
  // Coming home while already home still releases the grab and warps, but broadcasts nothing. With
  // the pointer at B, the PointerAt broadcast comes first.
  a->come_home(5, {1, 2}, out);
  EXPECT_THAT(words(out), ElementsAre("Grab(false)", "Warp(1,2)", "Changed"));
  a->pointer_at = "B";
  out.clear();
  a->come_home(5, {1, 2}, out);
  EXPECT_THAT(words(out), ElementsAre("Broadcast(PointerAt A)", "Grab(false)", "Warp(1,2)", "Changed"));
}

TEST(Engine, LettingGoOfAGoneComputerSendsNothingButClearsItsButtons) {
  Desk a(computer("A", {{0, 0, 100, 100}}), {{"A", {0, 0}}, {"B", {100, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  a->buttons_down.insert(MouseButton::Left);
  a->buttons_down.insert(MouseButton::Middle);
  a->buttons_here.insert(MouseButton::Middle);
  // B is gone from the connected peers before let_go, so no Leave or key release can be sent to
  // it.
  a->peers.erase("B");
  Effects out;
  a->let_go("B", out);
  EXPECT_THAT(out, IsEmpty());
  // Left was held only on B and is cleared. Middle is also in buttons_here, the local set, so it
  // stays down.
  EXPECT_FALSE(a->buttons_down.contains(MouseButton::Left));
  EXPECT_TRUE(a->buttons_down.contains(MouseButton::Middle));
}

TEST(Engine, AllPlacedListsEachComputerOnce) {
  Desk a(computer("A", {{0, 0, 100, 100}}),
         {{"A", {0, 0}}, {"B", {100, 0}}, {"W", {200, 0}}, {"N", {300, 0}}, {"Gone", {400, 0}}});
  a.connect(computer("B", {{0, 0, 100, 100}}));
  DeviceInfo watcher = computer("W", {{0, 0, 100, 100}});
  watcher.monitors[0].shows = device::Shown{"B", 0};
  a.connect(watcher);
  // N has no monitors and X loses its position, so neither is listed. "Gone" is only known, not
  // connected, yet is listed because it has a position.
  a.connect(computer("N", {}));
  a.connect(computer("X", {{0, 0, 100, 100}}));
  a->layout.positions.erase("X");
  a->known["Gone"] = computer("Gone", {{0, 0, 100, 100}});
  std::vector<std::string> ids;
  for (const auto& p : a->all_placed()) ids.push_back(p.id());
  EXPECT_THAT(ids, ElementsAre("A", "B", "W", "Gone"));
  // B's screen is shown on W's monitor: B is placed there.
  const auto shown = a->shown_screens();
  ASSERT_EQ(shown.size(), 1u);
  // W's monitor, placed at 200,0, shows B's screen 0. B is therefore mapped onto W's rect instead
  // of its own position at 100,0.
  EXPECT_EQ(shown[0], (ShownScreen{"W", "B", Rect{200, 0, 100, 100}, 0}));
  EXPECT_EQ(a->all_placed()[1].screens()[0].global, (Rect{200, 0, 100, 100}));
  // An index beyond B's monitors is ignored.
  a->peers.at("W").monitors[0].shows->screen = 7;
  EXPECT_EQ(a->all_placed()[1].screens()[0].global, (Rect{100, 0, 100, 100}));
}

TEST(Engine, MovesThroughAShownScreenReachTheComputerShown) {
  // W shows B's screen at its own right; moving onto it drives B.
  Desk a(computer("A", {{0, 0, 1920, 1080}}), {{"A", {0, 0}}, {"W", {1920, 0}}, {"B", {5000, 0}}});
  // W's 960x540 monitor shows B's 1920x1080 screen, so each point on W stands for two on B.
  DeviceInfo w = computer("W", {{0, 0, 960, 540}});
  w.monitors[0].shows = device::Shown{"B", 0};
  a.connect(w);
  a.connect(computer("B", {{0, 0, 1920, 1080}}));
  a.move(1919, 100, 0, 0);
  // The pointer moves from x 1919 to 1929, 9 points into W's monitor. Scaled by two, B is entered
  // at 18,200.
  const Routed r = a.move(1919, 100, 10, 0);
  EXPECT_EQ(r.verdict, Verdict::Swallow);
  EXPECT_THAT(words(r.effects), ::testing::Contains("Send(B, Enter 18,200)"));
  EXPECT_EQ(std::get<past::Went>(a->past.back().second).how, past::kThroughShown);
}

// A send's id is kept whole and told apart at every length: ids of real length are held in
// place, longer ones elsewhere.
TEST(Engine, SendsKeepTheirIdWhole) {
  const std::string real(64, 'a'), longer = real + "b";
  // The lengths 0, 1, 64, 65 and 300 are each checked through view(), equality with a separately
  // built PeerId, and a copy's str().
  for (const std::string& id : {std::string(), std::string("B"), real, longer, std::string(300, 'c')}) {
    const PeerId to(id);
    EXPECT_EQ(to.view(), id);
    EXPECT_EQ(to, PeerId(std::string(id)));
    PeerId copy = to;
    EXPECT_EQ(copy.str(), id);
  }
  std::string last = real;
  last.back() = 'b';
  // Ids of the same length differing only in the last character, and ids differing by one extra
  // trailing character, must compare unequal on both sides of length 64.
  EXPECT_FALSE(PeerId(real) == PeerId(last));
  EXPECT_FALSE(PeerId(real) == PeerId(longer));
  EXPECT_FALSE(PeerId(longer) == PeerId(longer + "b"));
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
