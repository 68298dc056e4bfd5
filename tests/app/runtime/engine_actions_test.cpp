// The engine actions and their neighbours: arranging the computers, presence as a screen,
// input from peers and the terminal test.
#include <limits>

#include "app/runtime/input/engine_actions.h"
#include "app/runtime/requests.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using mc::layout::RawOffset;

// Builds a computer with the fixture's computer() helper and sets its first monitor's rectangle,
// so it relies on that helper giving at least one monitor.
mc::device::DeviceInfo with_screen(std::string id, std::string name, mc::geometry::RawRect rect) {
  auto d = computer(std::move(id), std::move(name));
  d.monitors[0].rect = rect;
  return d;
}

// The own id "me" comes first at 0,0. Names are then compared ignoring case: "Alpha" and "alpha"
// tie, so the ids decide and p1 comes before p3; "beta" comes last. Each computer's bounds start
// where the previous one's end. p1's rectangle starts at −1920,−200, so it is shifted by 10 + 1920
// in x (me is 10 wide) and by 200 in y. p3 then sits at 10 + 300 = 310, and p2 at 310 + 200 = 510.
TEST(AutoArrange, OwnFirstThenNamesIgnoringCaseThenIdsOnOneRow) {
  const auto layout = arrange_in_row({with_screen("p2", "beta", {0, 0, 100, 50}), with_screen("me", "zeta", {0, 0, 10, 10}),
                                      with_screen("p3", "Alpha", {0, 0, 200, 50}),
                                      with_screen("p1", "alpha", {-1920, -200, 300, 50})},
                                     "me");
  EXPECT_EQ(layout.at("me"), (RawOffset{0, 0}));
  EXPECT_EQ(layout.at("p1"), (RawOffset{10 + 1920, 200})) << "same name: the smaller id first; bounds shifted";
  EXPECT_EQ(layout.at("p3"), (RawOffset{310, 0}));
  EXPECT_EQ(layout.at("p2"), (RawOffset{510, 0}));
}

// Offsets that would pass int32 end at kMax instead of wrapping. For a, 0 − kMin is already one
// above kMax, and b lies further right still. c's value is exact once the sum is taken wider than
// int32.
TEST(AutoArrange, AbsurdRectanglesCannotOverflow) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const auto layout = arrange_in_row({with_screen("a", "a", {kMin, kMin, kMax, kMax}), with_screen("b", "b", {kMin, 0, kMax, 1}),
                                      with_screen("c", "c", {kMax, 0, 1, 1})},
                                     "none");
  EXPECT_EQ(layout.at("a"), (RawOffset{kMax, kMax}));
  EXPECT_EQ(layout.at("b"), (RawOffset{kMax, 0}));
  EXPECT_EQ(layout.at("c"), (RawOffset{kMax, 0})) << "2·max − max, computed wide";
}

// A match ignores ASCII case but needs equal length: a shorter prefix or a longer name does not
// match, and an empty set matches nothing.
TEST(TerminalApps, SameLengthAndAsciiCaseIgnored) {
  const std::set<std::string> mine = {"com.Example.Term"};
  EXPECT_TRUE(is_terminal_app("com.example.term", mine));
  EXPECT_FALSE(is_terminal_app("com.example.ter", mine));
  EXPECT_FALSE(is_terminal_app("com.example.terms", mine));
  EXPECT_FALSE(is_terminal_app("com.example.editor", {}));
}

class EngineActionTest : public CoreFixture {};

// Once B is unregistered, an Enter from it neither gives B the pointer nor bumps the view version.
TEST_F(EngineActionTest, AnEnterFromAComputerThatHasGoneIsDropped) {
  Peer b = connect("B", "Bee");
  s->net->peers().unregister("B", b.session);
  const uint64_t v = s->feed.view_version.load();
  engine_on_input_message(*s, "B", Message(Message::Enter{}));
  EXPECT_FALSE((*s->pointer.engine.lock())->controlled_by) << "the pointer is not taken by a computer that has gone";
  EXPECT_EQ(s->feed.view_version.load(), v) << "input never marks the view by itself";
}

// The first call, with a screen decoder ready and one served window, makes this computer take
// screens. The repeated call with the same inputs must not send another DeviceInfo. Dropping
// served_windows to 0 clears takes_screen in both the local info and the engine's copy, and the
// peer's DeviceInfo count is checked again after that edge.
TEST_F(EngineActionTest, PresenceAsAScreenIsToldOnItsEdgesOnly) {
  Peer b = connect("B", "Bee");
  s->feed.status.lock()->screen_decode = ipc::Readiness::ready();
  s->feed.served_windows = 1;
  update_window_presence(*s);
  update_window_presence(*s);
  EXPECT_TRUE(s->local_info->read()->takes_screen);
  auto kinds = b.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "DeviceInfo"), 1);
  s->feed.served_windows = 0;
  update_window_presence(*s);
  EXPECT_FALSE(s->local_info->read()->takes_screen);
  EXPECT_FALSE((*s->pointer.engine.lock())->local.takes_screen);
  kinds = b.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "DeviceInfo"), 1);
}

// With one peer, the request places the local computer at 0,0 and B on the same row at x 1920.
TEST_F(EngineActionTest, AutoArrangeRequestPutsTheComputersInARow) {
  Peer b = connect("B", "Bee");
  apply_request(s, ipc::Request::AutoArrange{});
  auto engine = s->pointer.engine.lock();
  EXPECT_EQ((*engine)->layout.positions.at((*engine)->local.id), (RawOffset{0, 0}));
  EXPECT_EQ((*engine)->layout.positions.at("B"), (RawOffset{1920, 0}));
}

}  // namespace
}  // namespace marrowvane::runtime
