#include <gtest/gtest.h>

#include <cmath>

#include "app/ui/watch/input.h"
#include "app/ui/watch/place.h"

namespace marrowvane::ui::watch {
namespace {

using R = ipc::Request;
using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;

TEST(WatchPlace, FitAndPixelForPixel) {
  const Rect area{0, 0, 1000, 600};
  auto fit = place_picture(area, 1920, 1080, 1, false, false);
  ASSERT_TRUE(fit);
  EXPECT_FLOAT_EQ(fit->picture.width(), 1000);
  EXPECT_FLOAT_EQ(fit->picture.height(), 562.5f);
  EXPECT_FLOAT_EQ(fit->picture.y0, 18.75f);
  EXPECT_FALSE(fit->black);
  EXPECT_TRUE(place_picture(area, 1920, 1080, 1, false, true)->black);
  // Serving at 2 pixels a point: 1600 × 1000 pixels fit as 800 × 500 points on whole pixels.
  auto served = place_picture({0, 0, 1000, 601}, 1601, 1000, 2, true, false);
  ASSERT_TRUE(served);
  EXPECT_FLOAT_EQ(served->picture.width(), 800.5f);
  EXPECT_FLOAT_EQ(served->picture.x0 * 2, std::round(served->picture.x0 * 2));
  EXPECT_FLOAT_EQ(served->picture.y0 * 2, std::round(served->picture.y0 * 2));
  EXPECT_TRUE(served->black);
  // No picture, no area, no scale: nothing placed and no division by zero.
  EXPECT_FALSE(place_picture(area, 0, 1080, 1, false, false));
  EXPECT_FALSE(place_picture({0, 0, 0, 0}, 10, 10, 1, false, false));
  EXPECT_TRUE(place_picture(area, 10, 10, NAN, true, false));
}

TEST(WatchPlace, OwnWindowKeepsAreaWithinTheDisplay) {
  std::optional<float> aspect;
  // A 16:9 picture in a 1000 × 1000 window: the area stays, the shape follows.
  auto r = own_window_size(aspect, 1600, 900, false, Size{1000, 1000}, Size{3000, 3000}, Rect{100, 100, 1100, 1130});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->inner.width, 1333);
  EXPECT_FLOAT_EQ(r->inner.height, 750);
  ASSERT_TRUE(r->outer_position);
  EXPECT_FLOAT_EQ(r->outer_position->first, std::round(600 - (1000 - 1000 + 1333) / 2.0f));
  EXPECT_NEAR(*aspect, 16.0f / 9, 1e-6);
  // The same shape again, or within 1.5 %: nothing.
  EXPECT_FALSE(own_window_size(aspect, 1610, 900, false, Size{1333, 750}, {}, {}));
  // A small display caps the size at 90 % of it.
  aspect.reset();
  r = own_window_size(aspect, 1600, 900, false, Size{1000, 1000}, Size{1000, 1000}, {});
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->inner.width, 900);
  EXPECT_FLOAT_EQ(r->inner.height, std::round(750 * 900 / 1333.3334f));
  aspect.reset();
  EXPECT_FALSE(own_window_size(aspect, 1600, 900, true, Size{0, 0}, {}, {}));
  EXPECT_FALSE(own_window_size(aspect, 0, 900, true, Size{10, 10}, {}, {}));
}

TEST(WatchPlace, ViewportRect) {
  EXPECT_FALSE(viewport_rect({}, Size{1920, 1080}, Rect{0, 0, 10, 10}));
  EXPECT_FALSE(viewport_rect(2.0f, {}, Rect{0, 0, 10, 10}));
  EXPECT_EQ(viewport_rect(2.0f, Size{1920, 1080}, Rect{10, 20, 110, 221}), (ScreenPlace{120, 241, 3840, 2160}));
  EXPECT_EQ(viewport_rect(1.0f, Size{-5, 1e20f}, Rect{NAN, 0, NAN, 1e20f}),
            (ScreenPlace{0, INT32_MAX, 0, UINT32_MAX}));
}

// Focused, the pointer a quarter into a picture that takes input.
struct FocusedFrame {
  FrameInput in;
  PictureContext ctx;
  FocusedFrame() {
    in.focused = true;
    in.area_hovered = true;
    in.pointer = {{150, 125}};
    ctx.picture = {100, 100, 300, 200};
    ctx.takes_input = true;
  }
};
struct Input : ::testing::Test, FocusedFrame {};

TEST_F(Input, PointerButtonsWheelKeysAndTextInOrder) {
  in.pressed[0] = true;
  in.released[0] = true;
  in.released[3] = true;
  in.line_scroll = 8;
  in.events = {WheelEvent{WheelEvent::Unit::Lines, 1, 1}, TextEvent{"h"},
               KeyEvent{"ArrowLeft", true},           KeyEvent{"PageUp", true},
               KeyEvent{"F5", true},                  TextEvent{"i "},
               WheelEvent{WheelEvent::Unit::Points, 0, 48}, WheelEvent{WheelEvent::Unit::Pages, 0, 0.5f},
               KeyEvent{"Escape", false}};
  auto out = picture_input(in, ctx);
  const std::vector<ipc::Request> want = {
      R::WatchPointer{0.25, 0.25, false},     R::WatchButton{MouseButton::Left, true},
      R::WatchButton{MouseButton::Left, false}, R::WatchButton{MouseButton::Back, false},
      R::WatchWheel{-1, 1 + 6 + 12},          R::WatchText{"h"},
      R::WatchKey{KeyCode::ArrowLeft, true},  R::WatchText{"i "},
      R::WatchKey{KeyCode::Escape, false}};
  EXPECT_EQ(out, want);
  // In full screen, Escape belongs to the window.
  in.fullscreen = true;
  out = picture_input(in, ctx);
  EXPECT_EQ(std::get<R::WatchPointer>(out[0].value).fullscreen, true);
  EXPECT_NE(out.back(), ipc::Request(R::WatchKey{KeyCode::Escape, false}));
}

TEST_F(Input, BlockedInputStopsDriving) {
  const std::vector<ipc::Request> stop = {R::StopDriving{}};
  struct Case {
    const char* what;
    std::function<void(FocusedFrame&)> set;
  };
  const Case cases[] = {
      {"takes no input", [](FocusedFrame& t) { t.ctx.takes_input = false; }},
      {"pointer already there", [](FocusedFrame& t) { t.ctx.pointer_there = true; }},
      {"showing another screen", [](FocusedFrame& t) { t.ctx.showing_other = true; }},
      {"pointer left the window", [](FocusedFrame& t) { t.in.pointer.reset(); }},
      {"over the toolbar", [](FocusedFrame& t) { t.ctx.bar = Rect{140, 120, 160, 130}; }},
      {"over a pop-up", [](FocusedFrame& t) { t.ctx.popup = Rect{100, 100, 200, 200}; }},
      {"beside the picture", [](FocusedFrame& t) { t.in.pointer = {{50, 50}}; }},
      {"not focused", [](FocusedFrame& t) { t.in.focused = false; }},
      {"empty picture", [](FocusedFrame& t) { t.ctx.picture = {100, 100, 100, 200}; }},
  };
  for (const auto& c : cases) {
    FocusedFrame t;
    t.in.pressed[0] = true;
    c.set(t);
    EXPECT_EQ(picture_input(t.in, t.ctx), stop) << c.what;
  }
}

TEST_F(Input, DragsOutsideThePictureKeepGoing) {
  in.pointer = {{500, 50}};
  ctx.watch_dragging = true;
  auto out = picture_input(in, ctx);
  ASSERT_EQ(out.size(), 1u);
  const auto& p = std::get<R::WatchPointer>(out[0].value);
  EXPECT_DOUBLE_EQ(p.fx, 2.0);
  EXPECT_DOUBLE_EQ(p.fy, -0.5);
}

TEST(WatchPlace, AWindowDraggedByHandKeepsTheHeldSpotUnderThePointer) {
  std::optional<WindowDrag> drag;
  using P = std::optional<std::pair<float, float>>;
  // Nothing moves until a drag starts with the button held.
  EXPECT_FALSE(drag_move(drag, false, P{{50, 10}}, true));
  EXPECT_FALSE(drag_move(drag, true, P{{50, 10}}, false));
  EXPECT_FALSE(drag);
  EXPECT_FALSE(drag_move(drag, true, P{{50, 10}}, true));
  ASSERT_TRUE(drag);
  // The pointer 30 right and 5 up of the held spot: the window follows by as much.
  EXPECT_EQ(drag_move(drag, false, P{{80, 5}}, true), (std::pair{30, -5}));
  // Moved, the window has the pointer on the spot again: nothing more to do.
  EXPECT_FALSE(drag_move(drag, false, P{{50, 10}}, true));
  EXPECT_EQ(drag_move(drag, false, P{{49.4f, 10.6f}}, true), (std::pair{-1, 1}));
  // Let go, or the pointer lost, the drag ends; a new one takes hold afresh.
  EXPECT_FALSE(drag_move(drag, false, P{{90, 90}}, false));
  EXPECT_FALSE(drag);
  EXPECT_FALSE(drag_move(drag, true, P{{5, 5}}, true));
  EXPECT_FALSE(drag_move(drag, false, std::nullopt, true));
  EXPECT_FALSE(drag);
  // A pointer far off or not a number moves the window no further than the integer range.
  EXPECT_FALSE(drag_move(drag, true, P{{0, 0}}, true));
  EXPECT_FALSE(drag_move(drag, false, P{{NAN, 3}}, true));
  EXPECT_EQ(drag_move(drag, false, P{{1e20f, -1e20f}}, true), (std::pair{INT32_MAX, INT32_MIN}));
}

}  // namespace
}  // namespace marrowvane::ui::watch
