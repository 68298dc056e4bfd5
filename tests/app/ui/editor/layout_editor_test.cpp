/*
 * Checks the layout editor's pure helpers (snap distance, rounding to layout units, fitting,
 * zooming, grid spacing, hint placement, screen lists and drop snapping), then drives the whole
 * editor through a headless UI with scripted pointer input. The Editor fixture keeps the
 * EditorState that lasts between frames, a View built by desk(), and an EditorLink whose callbacks
 * record sent requests and opened cards. Each frame calls layout_editor with fresh PageActions. A
 * scripted pointer move, press or release takes a frame before the editor reacts, which is why the
 * tests call frame() between inputs.
 */
#include "app/ui/editor/layout_editor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "core/geometry/screens.h"
#include "app/ui/scripted_input.h"

namespace marrowvane::editor {
namespace {

namespace geo = mc::geometry;
using mc::device::DeviceInfo;
using mc::device::Monitor;

// The top edge is always 0; x lets a test put extra monitors to the right of the first.
Monitor monitor(std::string name, int32_t w, int32_t h, int32_t x = 0) {
  Monitor m;
  m.name = std::move(name);
  m.rect = {x, 0, w, h};
  return m;
}

DeviceInfo computer(std::string id, std::string name, std::vector<Monitor> monitors) {
  DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.monitors = std::move(monitors);
  return d;
}

// This computer and, when asked, a connected Studio to its right with a 100-pixel gap.
ipc::View desk(bool with_studio = true) {
  auto v = ipc::View::start();
  v.engine.local = computer("me", "Desk", {monitor("DP-1", 1920, 1080)});
  // Desk is pushed first, so computers_of gives it at index 0 and Studio at index 1, which the
  // tests index directly.
  v.engine.placed.push_back({v.engine.local, {0, 0}});
  if (with_studio) {
    auto studio = computer("s1", "Studio", {monitor("HDMI", 1600, 900)});
    v.engine.peers["s1"] = studio;
    // 2020 is Desk's 1920-pixel width plus the 100-pixel gap.
    v.engine.placed.push_back({studio, {2020, 0}});
  }
  return v;
}

// The cases work out to about 28 screen pixels in layout units, never below 8: 28 / 0.1 = 280, 28
// / 3 gives 9, 28 / 10 is raised to 8. A NaN scale gives 8, and a zero scale gives INT32_MAX.
TEST(EditorMath, SnapDistanceAndRounding) {
  struct Case {
    float scale;
    int32_t distance;
  };
  for (const Case& c : {Case{1.0f, 28}, {0.1f, 280}, {3.0f, 9}, {10.0f, 8}, {NAN, 8}, {0.0f, INT32_MAX}})
    EXPECT_EQ(snap_distance(c.scale), c.distance) << c.scale;
  // Halves round away from zero, NaN becomes 0, and results beyond the int32 range saturate
  // instead of wrapping.
  EXPECT_EQ(to_layout(-1.5f, 1), -2);
  EXPECT_EQ(to_layout(2.5f, 1), 3);
  EXPECT_EQ(to_layout(NAN, 1), 0);
  EXPECT_EQ(to_layout(1e30f, 0.01f), INT32_MAX);
  EXPECT_EQ(to_layout(-1e30f, 0.01f), INT32_MIN);
  // A 500-pixel move from INT32_MAX - 1 at scale 1 stops at INT32_MAX.
  EXPECT_EQ(dragged_to({"x", {INT32_MAX - 1, 0}, 500, 0}, 1).x, INT32_MAX);
}

TEST(EditorMath, FitZoomGridAndHint) {
  EditorState s;
  // With no computers, fit still frames a 1920 × 1080 area: scale = (1000 - 160) / 1920 = 0.4375,
  // pan_x 80 is half the 160 margin, and pan_y centres the 1080-high box 24 pixels above the
  // middle of the 700-high canvas.
  fit(s, {}, 1000, 700);
  EXPECT_FLOAT_EQ(s.scale, 0.4375f);  // (1000 - 160) / 1920
  EXPECT_FLOAT_EQ(s.pan_x, 80);
  EXPECT_FLOAT_EQ(s.pan_y, 350 - 540 * 0.4375f - 24);
  EXPECT_TRUE(s.fitted);

  auto one = computers_of(desk(false));
  // A huge canvas caps the scale at 1. A canvas smaller than the margins floors it at 0.01.
  fit(s, one, 5000, 5000);
  EXPECT_EQ(s.scale, 1.0f);
  fit(s, one, 10, 10);  // narrower than the margins
  EXPECT_EQ(s.scale, 0.01f);
  auto two = computers_of(desk());
  // 3620 is Studio's right edge (2020 + 1600). With two computers the expected scale uses a
  // 120-pixel margin where the empty case used 160.
  fit(s, two, 1000, 700);
  EXPECT_EQ(s.fitted_count, 2u);
  EXPECT_FLOAT_EQ(s.scale, (1000.0f - 120) / 3620);

  s.scale = 1;
  s.pan_x = 10;
  // From scale 1 the factor 100 is clamped to the maximum of 3. The layout point under x 110 was
  // (110 - 10) / 1 = 100, and with pan_x = -190 it is still (110 + 190) / 3 = 100.
  zoom(s, 100, 110, 0);
  EXPECT_EQ(s.scale, 3.0f);
  EXPECT_FLOAT_EQ(s.pan_x, 110 - 100 * 3);  // the layout point under the anchor stays
  // A tiny factor clamps to the 0.01 floor. A NaN factor leaves the scale where it was.
  zoom(s, 1e-9f, 0, 0);
  EXPECT_EQ(s.scale, 0.01f);
  zoom(s, NAN, 0, 0);
  EXPECT_EQ(s.scale, 0.01f);

  EXPECT_FLOAT_EQ(grid_spacing(1), 100);
  EXPECT_FLOAT_EQ(grid_spacing(0.1f), 40);
  EXPECT_FLOAT_EQ(grid_spacing(3), 75);
  EXPECT_EQ(grid_spacing(NAN), 0);

  const ui::Rect canvas{0, 0, 400, 300};
  // The hint is centred under the rect, 26 pixels below its bottom edge. A rect left of the canvas
  // holds the hint 20 pixels in (20, 86). A rect whose bottom is near the canvas bottom lifts it
  // to 252, 48 above the edge. A canvas only 30 wide puts x at its middle, 15.
  EXPECT_EQ(hint_position({-100, 10, -50, 60}, canvas), (std::pair<float, float>{20, 86}));
  EXPECT_EQ(hint_position({100, 10, 200, 290}, canvas), (std::pair<float, float>{150, 252}));
  EXPECT_EQ(hint_position({100, 10, 200, 60}, {0, 0, 30, 300}).first, 15);
}

TEST(EditorMath, ScreensShownElsewhere) {
  auto v = desk();
  // Studio's only screen is shown by this computer's second monitor; a third shows a stranger.
  Monitor shows_studio = monitor("virtual", 1600, 900, 1920);
  // This monitor sits at x 1920, just right of DP-1, and shows Studio's monitor 0.
  shows_studio.shows = mc::device::Shown{"s1", 0};
  // 3520 is 1920 + 1600, right after the Studio-showing monitor. "gone" matches no computer in the
  // View.
  Monitor shows_stranger = monitor("other", 800, 600, 3520);
  shows_stranger.shows = mc::device::Shown{"gone", 0};
  v.engine.placed[0].info.monitors.push_back(shows_studio);
  v.engine.placed[0].info.monitors.push_back(shows_stranger);
  auto all = computers_of(v);
  // Each screen that shows another computer gets that computer's name. An id with no computer
  // falls back to "another computer".
  auto mine = screens_of(all[0], all);
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[1].shows_name, "Studio");
  EXPECT_EQ(mine[2].shows_name, "another computer");
  // Studio's only screen is shown on Desk, so Studio has no screens of its own and its bounds fall
  // back to geo::bounds of its info. Desk's bounds run to 3520 + 800 = 4320.
  EXPECT_TRUE(screens_of(all[1], all).empty());
  EXPECT_EQ(bounds_of(all[1], all), geo::bounds(all[1].info));
  EXPECT_EQ(bounds_of(all[0], all), (Rect{0, 0, 4320, 1080}));
}

TEST(EditorMath, DropSnapsEvenWithoutMovement) {
  auto v = desk();
  // At scale 1 the snap distance is 28, so a 10-pixel gap is within reach.
  v.engine.placed[1].offset = {1930, 5};  // 10 pixels from Desk's right edge
  auto all = computers_of(v);
  // Zero movement still snaps: x goes to Desk's right edge 1920, and y 5 aligns to the top edge at
  // 0.
  auto move = drop({"s1", {1930, 5}, 0, 0}, 1.0f, all);
  ASSERT_TRUE(move);
  EXPECT_EQ(move->id, "s1");
  EXPECT_EQ(move->to.x, 1920);
  EXPECT_EQ(move->to.y, 0);
  // Dropped onto Desk: pushed out of it.
  move = drop({"s1", {1930, 5}, -1500, 0}, 1.0f, all);
  ASSERT_TRUE(move);
  const Rect landed = geo::moved(bounds_of(all[1], all), move->to.x, move->to.y);
  EXPECT_TRUE(landed.x >= 1920 || geo::right(landed) <= 0 || landed.y >= 1080 || geo::bottom(landed) <= 0);
  // An id that is not in the layout yields no move.
  EXPECT_FALSE(drop({"gone", {0, 0}, 0, 0}, 1.0f, all));
}

// Members are built in declaration order, so view exists before link and draw capture this. The
// link's first callback records requests and its third records the id of each card opened.
struct Editor {
  ui::Headless h{900, 700};
  EditorState state;
  PageActions actions;
  std::vector<ipc::Request> sent;
  std::vector<std::string> cards;
  ipc::View view = desk();
  EditorLink link{[this](ipc::Request r) { sent.push_back(std::move(r)); }, nullptr,
                  [this](const DeviceInfo& d, PageActions&) { cards.push_back(d.id); }};
  std::function<void()> draw = [this] {
    // Actions are reset every frame, so the test reads only what the latest frame set.
    actions = {};
    layout_editor(actions, state, link, view);
  };
  void frame() { h.frame(draw); }
  // A missing item fails the test but returns an empty Item, so the rest of the test still runs.
  ui::Item item(std::string_view text, std::string_view kind) {
    const ui::Item* i = h.trace().find(text, kind);
    EXPECT_TRUE(i) << kind << " " << text;
    return i ? *i : ui::Item{};
  }
  // Only MoveDevice requests count. Other requests in sent are ignored.
  size_t moves() const {
    return std::count_if(sent.begin(), sent.end(),
                         [](const ipc::Request& r) { return std::holds_alternative<ipc::Request::MoveDevice>(r.value); });
  }
};

TEST(LayoutEditor, DragSendsOneMoveOnRelease) {
  Editor e;
  e.frame();
  const auto studio = e.item("Studio", "computer");
  const float scale = e.state.scale;
  // Hover, press and move each get their own frame. The drag exists only after the press and then
  // the movement.
  ui::scripted::pointer_at(studio.rect.cx(), studio.rect.cy());
  e.frame();
  ui::scripted::primary(true);
  e.frame();
  ui::scripted::pointer_at(studio.rect.cx() + 40, studio.rect.cy() + 30);
  e.frame();
  ASSERT_TRUE(e.state.drag);
  // While dragging, the computer is drawn where the last frame's movement put it; nothing is sent.
  ui::scripted::pointer_at(studio.rect.cx() + 60, studio.rect.cy() + 30);
  e.frame();
  EXPECT_NEAR(e.item("Studio", "computer").rect.x0, studio.rect.x0 + 40, 1.0);
  EXPECT_EQ(e.moves(), 0u);
  ui::scripted::primary(false);
  e.frame();
  EXPECT_FALSE(e.state.drag);
  ASSERT_EQ(e.moves(), 1u);
  // The expected request is what drop makes of the total movement (60, 30) from Studio's placed
  // offset (2020, 0), at the scale measured before the drag.
  auto want = drop({"s1", {2020, 0}, 60, 30}, scale, computers_of(e.view));
  EXPECT_EQ(std::get<ipc::Request::MoveDevice>(e.sent[0].value), *want);
  // Until a View with the new place comes, the computer is drawn at its old one.
  e.frame();
  // The View still has offset (2020, 0), so Studio is drawn where it started.
  EXPECT_NEAR(e.item("Studio", "computer").rect.x0, studio.rect.x0, 0.01);
  // A release is not a click: the selection stays as it was.
  EXPECT_FALSE(e.state.selected);
}

TEST(LayoutEditor, DragOfAComputerThatLeavesIsDropped) {
  Editor e;
  e.frame();
  const auto studio = e.item("Studio", "computer");
  ui::scripted::pointer_at(studio.rect.cx(), studio.rect.cy());
  e.frame();
  ui::scripted::primary(true);
  e.frame();
  ui::scripted::pointer_at(studio.rect.cx() + 50, studio.rect.cy());
  e.frame();
  ASSERT_TRUE(e.state.drag);
  // The new View has no Studio. The drag ends on the next frame, and the later release sends
  // nothing.
  e.view = desk(false);
  e.frame();
  EXPECT_FALSE(e.state.drag);
  ui::scripted::primary(false);
  e.frame();
  EXPECT_EQ(e.moves(), 0u);
}

TEST(LayoutEditor, ClicksSelectAndSecondaryClickOpensTheCard) {
  Editor e;
  e.frame();
  const auto studio = e.item("Studio", "computer");
  e.h.click(studio, e.draw);
  EXPECT_EQ(e.state.selected, "s1");
  e.frame();
  // The selected computer's tag uses the accent colour.
  EXPECT_EQ(e.item("Studio", "tag").colour, ui::palette().accent);

  const auto desk_item = e.item("Desk", "computer");
  ui::scripted::pointer_at(desk_item.rect.cx(), desk_item.rect.cy());
  e.frame();
  // A secondary press and release over Desk opens Desk's card through the link's third callback.
  // The check allows several calls, as long as each one was for "me", and the selection stays on
  // Studio.
  ui::scripted::secondary(true);
  e.frame();
  ui::scripted::secondary(false);
  e.frame();
  e.frame();
  EXPECT_EQ(e.cards, std::vector<std::string>(e.cards.size(), "me"));
  EXPECT_FALSE(e.cards.empty());
  EXPECT_EQ(e.state.selected, "s1");

  // The first click beside the card closes it; a click on the empty canvas empties the selection.
  const auto canvas = e.item("", "canvas");
  // Both clicks land on empty canvas near its bottom-left corner.
  e.h.click(canvas.rect.x0 + 20, canvas.rect.y1 - 20, e.draw);
  EXPECT_EQ(e.state.selected, "s1");
  e.h.click(canvas.rect.x0 + 20, canvas.rect.y1 - 20, e.draw);
  EXPECT_FALSE(e.state.selected);
}

TEST(LayoutEditor, HintMarkerButtonsAndCornerChoice) {
  Editor e;
  e.view = desk(false);
  // A cursor at (100, 100) lies on Desk's screen and shows a marker. At x 1e7 it lies on no
  // screen, and the marker goes.
  e.view.cursor = geo::Point{100, 100};
  e.frame();
  const auto hint = e.item("Only this computer so far", "hint");
  const auto lone = e.item("Desk", "computer");
  EXPECT_NEAR(hint.rect.cx(), lone.rect.cx(), 1.0);
  // The lone hint is centred under Desk, 26 pixels below it, as hint_position places it.
  EXPECT_NEAR(hint.rect.y0, lone.rect.y1 + 26, 1.0);
  e.item("Pair one from the list, or sign both in to the same Google account.", "hint");
  EXPECT_TRUE(e.h.trace().find("", "marker"));
  e.view.cursor = geo::Point{1e7, 0};
  e.frame();
  EXPECT_FALSE(e.h.trace().find("", "marker"));

  e.view = desk();
  e.frame();
  EXPECT_FALSE(e.h.trace().find("Only this computer so far", "hint"));
  EXPECT_TRUE(e.state.fitted);
  // ⊞ sends a single AutoArrange and nothing else.
  e.h.click(e.item("⊞", "glyph"), e.draw);
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::Request::AutoArrange>(e.sent[0].value));
  EXPECT_EQ(e.item("⛶", "glyph").hover, "Fit to view");

  // With an empty View no computer is drawn, and the lone hint does not show either.
  e.view = ipc::View::start();
  ui::scripted::pointer_at(-100, -100);
  e.frame();
  EXPECT_FALSE(e.h.trace().find("", "computer"));
  EXPECT_FALSE(e.h.trace().find("Only this computer so far", "hint"));
  e.h.click(e.item("Map", "button"), e.draw);
  EXPECT_EQ(e.actions.page, 1);
  e.frame();
  EXPECT_EQ(e.actions.page, 2);
}

// This computer's tag reads "This computer", as the set-up steps call it; the others' tags carry
// their names. Alone, the hint says how another comes in, by the account only where this copy
// can sign in.
TEST(LayoutEditor, ThisComputersTagAndTheLoneHintByAccount) {
  // Both account states get the same tags. Only SignedOut mentions Google when alone; Unconfigured
  // shows the relay hint instead.
  for (const auto state : {ipc::AccountState::SignedOut, ipc::AccountState::Unconfigured}) {
    Editor e;
    e.view = desk();
    e.view.account.state = state;
    e.frame();
    std::vector<std::string> tags;
    for (const auto& i : e.h.trace().items())
      if (i.kind == "tag") tags.push_back(i.text);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{"Studio", "This computer"}));
    e.view = desk(false);
    e.view.account.state = state;
    e.frame();
    const bool can_sign_in = state != ipc::AccountState::Unconfigured;
    EXPECT_EQ(e.h.trace().containing("Google").size(), can_sign_in ? 1u : 0u) << ipc::name(state);
    EXPECT_EQ(e.h.trace().find("Pair one from the list on this network; when apart, both need the same relay of your "
                               "own.",
                               "hint") != nullptr,
              !can_sign_in)
        << ipc::name(state);
  }
}

TEST(LayoutEditor, ANameTagStaysAboveAScreenPlacedRightAboveIt) {
  Editor e;
  e.view = desk(false);
  auto below = computer("l1", "Laptop", {monitor("eDP", 1920, 1080)});
  e.view.engine.peers["l1"] = below;
  // y 1080 is Desk's height, so Laptop's top touches Desk's bottom, and its name tag, drawn above
  // it, lands over Desk's screen.
  e.view.engine.placed.push_back({below, {0, 1080}});
  e.frame();
  const auto& items = e.h.trace().items();
  const auto tag = std::find_if(items.begin(), items.end(), [](const ui::Item& i) { return i.kind == "tag" && i.text == "Laptop"; });
  ASSERT_NE(tag, items.end());
  // The tag overlaps the Desk's screen, so it must come after every screen.
  const auto desk_screen = e.item("DP-1  1920×1080", "screen");
  EXPECT_LT(tag->rect.y0, desk_screen.rect.y1);
  // Trace items are in drawing order. A screen after the tag would be painted over it.
  for (auto i = tag; i != items.end(); ++i) EXPECT_NE(i->kind, "screen") << "a screen drawn over the tag";
}

TEST(LayoutEditor, ScrollZoomsAboutThePointer) {
  Editor e;
  e.frame();
  const float before = e.state.scale;
  const auto canvas = e.item("", "canvas");
  ui::scripted::pointer_at(canvas.rect.cx(), canvas.rect.cy());
  e.frame();
  // One wheel step up over the canvas centre zooms in but not beyond the maximum scale of 3.
  ui::scripted::wheel(1);
  e.frame();
  EXPECT_GT(e.state.scale, before);
  EXPECT_LE(e.state.scale, 3.0f);
}

}  // namespace
}  // namespace marrowvane::editor

namespace marrowvane::editor {
namespace {

TEST(LayoutEditor, RevealCentresOnlyAComputerOutOfSight) {
  Editor e;
  e.frame();
  // Already in sight: the view stays.
  const float pan_x = e.state.pan_x, pan_y = e.state.pan_y;
  // reveal is cleared once handled, even when no panning was needed.
  e.state.selected = e.state.reveal = "s1";
  e.frame();
  EXPECT_EQ(e.state.pan_x, pan_x);
  EXPECT_EQ(e.state.pan_y, pan_y);
  EXPECT_FALSE(e.state.reveal);
  // Panned far away: revealing puts it in the middle of the canvas.
  e.state.pan_x -= 5000;
  e.state.reveal = "s1";
  e.frame();
  e.frame();
  const auto canvas = e.item("", "canvas");
  const auto studio = e.item("Studio", "computer");
  EXPECT_NEAR(studio.rect.cx(), canvas.rect.cx(), 1.0);
  EXPECT_NEAR(studio.rect.cy(), canvas.rect.cy(), 1.0);
  // A selection of a computer that left the layout is emptied.
  e.view = desk(false);
  e.frame();
  EXPECT_FALSE(e.state.selected);
}

}  // namespace
}  // namespace marrowvane::editor
