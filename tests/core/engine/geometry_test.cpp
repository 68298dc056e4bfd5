/*
 * Exercises the geometry and layout helpers on their own, without an engine, apart from building
 * computers with the desk helpers. The checks cover saturating numeric narrowing, clamping points
 * into rectangles and onto a computer's own screens, placing new computers in a layout, and
 * keeping its stamp ahead. They also cover mapping between a computer's own and global coordinates
 * when one of its screens is shown elsewhere, finding the computer across an edge, rebuilding a
 * placed list, pushing and snapping rectangles, and merging layouts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/geometry/screens.h"
#include "core/layout/placed.h"
#include "desk.h"

namespace marrowvane_core::engine::testing {
namespace {

using geometry::clamp_point;
using geometry::saturate;
using layout::Placed;

TEST(Saturate, NarrowsIntoRangeAndNanToZero) {
  // Values past the target's range stop at its limits, NaN becomes 0, and fractions are cut toward
  // zero (-7.9 gives -7). A negative value into an unsigned type gives 0.
  EXPECT_EQ(saturate<int32_t>(int64_t{1} << 40), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate<int32_t>(-(int64_t{1} << 40)), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturate<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturate<int32_t>(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate<int32_t>(-7.9), -7);
  EXPECT_EQ(saturate<uint8_t>(int64_t{-5}), 0);
  EXPECT_EQ(saturate<int32_t>(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int32_t>::max());
  // The right edge, max-5 plus a width of 100, would pass INT32_MAX, so it stops at the maximum
  // instead of wrapping.
  EXPECT_EQ(geometry::right(Rect{std::numeric_limits<int32_t>::max() - 5, 0, 100, 10}),
            std::numeric_limits<int32_t>::max());
}

TEST(Rect, ClampPointKeepsTheLastWholePointInside) {
  const Rect r{0, 0, 1920, 1080};
  // Outside points stop at the last whole point inside: x + w - 1 = 1919 on the right and 0 on
  // top. Points already inside keep their fractions.
  EXPECT_EQ(clamp_point(r, 2500.5, -3), (Point{1919, 0}));
  EXPECT_EQ(clamp_point(r, 100.25, 200.75), (Point{100.25, 200.75}));
  // A zero or negative width pins x to the rect's own x, whichever side the point is on.
  EXPECT_EQ(clamp_point(Rect{50, 0, 0, 10}, 900, 5).x, 50);
  EXPECT_EQ(clamp_point(Rect{50, 0, -30, 10}, -900, 5).x, 50);
  EXPECT_TRUE(std::isnan(clamp_point(r, std::nan(""), 5).x));
  // The right edge is exclusive: 1920 is outside, while 1919.999 is still inside.
  EXPECT_FALSE(geometry::contains(r, 1920, 10));
  EXPECT_TRUE(geometry::contains(r, 1919.999, 10));
}

TEST(Screens, OnlyScreensOfItsOwnTakePart) {
  DeviceInfo watcher = computer("A", {{0, 0, 1920, 1080}});
  watcher.monitors[0].shows = device::Shown{"B", 0};
  // A monitor that shows another computer's screen is not one of the watcher's own screens. It has
  // no bounds, contains nothing, and clamping leaves the point where it started rather than at the
  // target.
  EXPECT_TRUE(geometry::is_screenless(watcher));
  EXPECT_EQ(geometry::bounds(watcher), (Rect{0, 0, 0, 0}));
  EXPECT_FALSE(geometry::contains(watcher, Point{10, 10}));
  EXPECT_EQ(geometry::clamp(watcher, Point{5, 6}, Point{50, 60}), (Point{5, 6}));

  DeviceInfo phone = computer("P", {});
  phone.shared_screens.push_back(screen({0, 0, 400, 800}));
  EXPECT_TRUE(geometry::is_screenless(phone));
  // A shared screen counts only once the phone accepts input.
  phone.accepts_input = true;
  EXPECT_EQ(geometry::bounds(phone), (Rect{0, 0, 400, 800}));
}

TEST(Screens, ClampSlidesAlongTheOuterEdge) {
  const DeviceInfo two = computer("A", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  // Bounds span both screens: 0 to 1920 + 1280 = 3200 wide, and as tall as the taller screen.
  EXPECT_EQ(geometry::bounds(two), (Rect{0, 0, 3200, 1080}));
  // Into the gap below the smaller screen.
  EXPECT_EQ(geometry::clamp(two, {3000, 900}, {3010, 1050}), (Point{3010, 1023}));
  const DeviceInfo one = computer("A", {{0, 0, 1920, 1080}});
  EXPECT_EQ(geometry::clamp(one, {100, 500}, {-20, 520}), (Point{0, 520}));
}

TEST(Screens, StrangersSeeNoScreens) {
  DeviceInfo a = computer("A", {{0, 0, 1920, 1080}});
  a.battery = 50;
  a.accepts_input = true;
  // The stranger's copy keeps the name and version but drops every screen, the battery and
  // accepts_input.
  const DeviceInfo s = DeviceInfo::for_strangers(a);
  EXPECT_EQ(s.name, a.name);
  EXPECT_EQ(s.app_version, "1.0");
  EXPECT_TRUE(geometry::is_screenless(s));
  EXPECT_FALSE(s.battery);
  EXPECT_FALSE(s.accepts_input);
}

TEST(Layout, EnsurePlacedPutsANewComputerToTheRight) {
  const DeviceInfo wide = computer("a", {{-1920, 0, 3840, 1080}});
  Layout l;
  const DeviceInfo* none[] = {&wide};
  EXPECT_TRUE(layout::ensure_placed(l, wide, none, 1000));
  // The wide monitor spans -1920 to 1920, so the offset 1920 brings its left edge to 0. A second
  // call finds it already placed and returns false.
  EXPECT_EQ(l.positions.at("a"), (Offset{1920, 0}));
  EXPECT_FALSE(layout::ensure_placed(l, wide, none, 1000));

  const DeviceInfo a = computer("a", {{0, 0, 1440, 900}});
  const DeviceInfo b = computer("b", {{0, 0, 1920, 1080}});
  const DeviceInfo c = computer("c", {{0, 0, 2560, 1440}});
  Layout m;
  m.positions = {{"a", {0, 0}}, {"b", {1440, 100}}};
  const DeviceInfo* all[] = {&a, &b, &c};
  EXPECT_TRUE(layout::ensure_placed(m, c, all, 1000));
  // b ends at 1440 + 1920 = 3360, the rightmost edge, so c starts there. Its y is 0, not b's 100.
  EXPECT_EQ(m.positions.at("c"), (Offset{3360, 0}));

  DeviceInfo watcher = computer("w", {{0, 0, 100, 100}});
  watcher.monitors[0].shows = device::Shown{"a", 0};
  // A computer whose only monitor shows another's screen has nothing of its own to place, so it
  // gets no position.
  EXPECT_FALSE(layout::ensure_placed(m, watcher, all, 1000));
  EXPECT_FALSE(m.positions.contains("w"));
}

TEST(Layout, TouchStaysAheadOfEveryEarlierStamp) {
  const uint64_t now = 1'700'000'000'000;
  struct Case {
    uint64_t before, after;
  } cases[] = {
      {now + 10, now + 11},                        // a little ahead: one more
      {now + 2 * layout::kDayMs, now},             // two days ahead: pulled back to the clock
      {now - 5, now},                              // behind: the clock
      {std::numeric_limits<uint64_t>::max(), now}, // beyond the day: back to the clock
  };
  for (const auto& c : cases) {
    Layout l;
    l.updated_at = c.before;
    // After a touch the stamp is one past a stamp slightly ahead of the clock, and otherwise the
    // clock itself. The table spells out each case.
    layout::touch(l, now);
    EXPECT_EQ(l.updated_at, c.after) << c.before;
  }
}

TEST(Placed, FindsAndMapsScreens) {
  DeviceInfo a = computer("A", {{0, 0, 100, 100}, {300, 0, 100, 100}});
  Placed p(a, Offset{0, 0});
  // In the gap: the nearer screen, and on a tie the earlier.
  EXPECT_EQ(p.screen_at({250, 50})->own.x, 300);
  EXPECT_EQ(p.screen_at({199.5, 50})->own.x, 0);

  DeviceInfo b = computer("B", {{0, 0, 1920, 1080}});
  Placed shown(b, Offset{0, 0});
  // B's 1920x1080 screen is shown at half size at 3000,0. Its middle, 960,540, maps to 3000 + 480,
  // 270, and to_own maps it back.
  shown.show_at(Rect{0, 0, 1920, 1080}, Rect{3000, 0, 960, 540});
  ASSERT_EQ(shown.screens().size(), 1u);
  EXPECT_TRUE(shown.screens()[0].shown);
  EXPECT_EQ(shown.to_global({960, 540}), (Point{3480, 270}));
  EXPECT_EQ(shown.to_own({3480, 270}), (Point{960, 540}));

  DeviceInfo bare = computer("C", {});
  Placed empty(bare, Offset{100, 200});
  // With no screens, mapping is just adding or removing the offset 100,200.
  EXPECT_EQ(empty.to_global({10, 20}), (Point{110, 220}));
  EXPECT_EQ(empty.to_own({110, 220}), (Point{10, 20}));
  EXPECT_EQ(empty.bounds(), (Rect{}));
  EXPECT_EQ(empty.screen_at({0, 0}), nullptr);
}

TEST(Placed, DeviceAcrossPassesOverTheExceptedAndPrefersTheNearest) {
  DeviceInfo a = computer("A", {{0, 0, 1920, 1080}});
  DeviceInfo b = computer("B", {{0, 0, 1920, 1080}});
  DeviceInfo c = computer("C", {{0, 0, 1920, 1080}});
  std::vector<Placed> list{Placed(a, {0, 0}), Placed(b, {1925, 0}), Placed(c, {1921, 1090})};
  // 100,100 lies on A. With A excepted, neither B at 1925 nor C at 1921,1090 holds that point.
  EXPECT_EQ(layout::device_across(list, std::nullopt, {100, 100}, 8, 8)->id(), "A");
  EXPECT_EQ(layout::device_across(list, std::string_view("A"), {100, 100}, 8, 8), nullptr);
  // Nearly held by B (5 away) and C (10 away on y): the nearer wins.
  EXPECT_EQ(layout::device_across(list, std::string_view("A"), {1920, 1080}, 8, 8)->id(), "B");
}

TEST(Placed, AListRebuiltInPlaceHoldsOnlyItsNewEntries) {
  DeviceInfo two = computer("A", {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  DeviceInfo one = computer("B", {{0, 0, 800, 600}});
  layout::PlacedList list;
  // The first build gives A's second screen a shown placement at 5000,0.
  list.add(two, {0, 0}).show_at({1920, 0, 1280, 1024}, {5000, 0, 640, 512});
  list.add(one, {3200, 0});
  ASSERT_EQ(list.view().size(), 2u);

  // Rebuilt with the entries swapped: no screen, shown or not, stays from the earlier build.
  list.clear();
  list.add(one, {0, 100});
  list.add(two, {800, 0});
  const auto view = list.view();
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].id(), "B");
  // After clear the order follows the new adds. Each global rect is the own rect plus the new
  // offset (A's second screen: 1920 + 800 = 2720), and every shown flag is false.
  EXPECT_EQ(view[0].screens(), (std::vector<layout::PlacedScreen>{{{0, 0, 800, 600}, {0, 100, 800, 600}, false}}));
  EXPECT_EQ(view[1].id(), "A");
  EXPECT_EQ(view[1].screens(), (std::vector<layout::PlacedScreen>{{{0, 0, 1920, 1080}, {800, 0, 1920, 1080}, false},
                                                                  {{1920, 0, 1280, 1024}, {2720, 0, 1280, 1024}, false}}));
  list.clear();
  // Clearing leaves no entries in the view.
  EXPECT_TRUE(list.view().empty());
}

TEST(Layout, ResolveOverlapAndSnap) {
  using P = std::pair<int32_t, int32_t>;
  const Rect m{0, 0, 100, 100};
  // m's right edge at 100 overlaps the tall rect from 90, so it is pushed 10 left. In the next
  // case the bottom overlap of 5 is undone by moving up 5. With nothing to avoid there is no push.
  EXPECT_EQ(layout::resolve_overlap(m, std::vector<Rect>{{90, -500, 100, 1000}}), (P{-10, 0}));
  EXPECT_EQ(layout::resolve_overlap(m, std::vector<Rect>{{0, 95, 100, 100}}), (P{0, -5}));
  EXPECT_EQ(layout::resolve_overlap(m, std::vector<Rect>{}), (P{0, 0}));
  // Two rectangles that keep pushing m back and forth: eight pushes, then the total as it is.
  const std::vector<Rect> trap{{-60, 0, 100, 100}, {60, 0, 100, 100}};
  const P trapped = layout::resolve_overlap(Rect{0, 0, 100, 100}, trap);
  EXPECT_NE(trapped, (P{0, 0}));

  // The left edge at 105 is 5 from the neighbour's right edge at 100, and the top is 7 from its
  // top at 0, so both close up.
  EXPECT_EQ(layout::snap(Rect{105, 7, 50, 50}, std::vector<Rect>{{0, 0, 100, 100}}, 8), (P{-5, -7}));
  // A gap of 8 still snaps with a reach of 8. A gap of 9 does not.
  EXPECT_EQ(layout::snap(Rect{108, 50, 50, 10}, std::vector<Rect>{{0, 0, 100, 100}}, 8).first, -8);
  EXPECT_EQ(layout::snap(Rect{109, 50, 50, 10}, std::vector<Rect>{{0, 0, 100, 100}}, 8).first, 0);
}

TEST(Layout, ShownScreenOriginSitsBesideTheOtherDevice) {
  using P = std::pair<int32_t, int32_t>;
  const Rect a{0, 0, 1920, 1080};
  // A screen already beside a's right edge stays where it is.
  EXPECT_EQ(layout::shown_screen_origin(a, a, {1920, 200, 1024, 768}, 1024, 768), (P{1920, 200}));
  // From far below left, the screen is moved flush against a's left side (x -1024 to -1) with its
  // top on a's last row, 1079. From just below left it sits under a, with its last column at x 0.
  EXPECT_EQ(layout::shown_screen_origin(a, a, {-3000, 1500, 1024, 768}, 1024, 768), (P{-1024, 1079}));
  EXPECT_EQ(layout::shown_screen_origin(a, a, {-1024, 2000, 1024, 768}, 1024, 768), (P{-1023, 1080}));
  // Degenerate sizes never crash.
  layout::shown_screen_origin(Rect{}, Rect{}, Rect{}, 0, 0);
}

TEST(Layout, MergeKeepsUnmentionedAndDropsExcepted) {
  Layout mine;
  mine.positions = {{"A", {0, 0}}, {"Z", {5, 5}}};
  Layout theirs;
  theirs.updated_at = 77;
  theirs.positions = {{"A", {1, 0}}, {"F", {9, 9}}};
  // A takes their position, Z is kept since they do not mention it, and F is dropped by the
  // exception. The change returns true and adopts their stamp, 77.
  EXPECT_TRUE(layout::merge_from_except(mine, theirs, [](std::string_view id) { return id == "F"; }));
  EXPECT_EQ(mine.positions, (std::map<std::string, Offset>{{"A", {1, 0}}, {"Z", {5, 5}}}));
  EXPECT_EQ(mine.updated_at, 77u);
  // Nothing new: the stamp is still taken.
  theirs.updated_at = 90;
  // Nothing changed, so the result is false, but their newer stamp, 90, is still adopted.
  EXPECT_FALSE(layout::merge_from_except(mine, theirs, [](std::string_view id) { return id == "F"; }));
  EXPECT_EQ(mine.updated_at, 90u);
}

}  // namespace
}  // namespace marrowvane_core::engine::testing
