// The watched picture's toolbar: which buttons show for a model, what their clicks ask, and the
// Mirror or Extend menu that the test variable opens once.
#include "app/ui/watch/controls.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/ui/headless.h"
#include "support/env_var.h"

namespace marrowvane::ui::watch {
namespace {

// Collects the label of each entry tool_entries gives, in its order, so a test can compare the
// whole bar as one vector.
std::vector<std::string> labels(const WatchModel& m) {
  std::vector<std::string> out;
  for (const auto& e : tool_entries(m)) out.push_back(e.label);
  return out;
}

// Turning on can_fit, own_window, full_screen and an allowed, active blackout does two things. It
// swaps each toggle's label for its undo form, and it adds Fit and the blackout entry, which sits
// third of five.
TEST(WatchToolbar, EntriesFollowTheModel) {
  WatchModel m;
  m.name = "Studio";
  EXPECT_EQ(labels(m), (std::vector<std::string>{"Open in a window", "Full screen", "Close"}));
  m.can_fit = true;
  m.own_window = true;
  m.full_screen = true;
  m.blackout = Blackout{.allowed = true, .on = true, .mac = true};
  EXPECT_EQ(labels(m),
            (std::vector<std::string>{"Fit", "Put back", "Show its screens", "Leave full screen", "Close"}));
  EXPECT_EQ(tool_entries(m)[2].tooltip,
            "Studio's screens are black. Somebody there can bring them back with Ctrl+Option+Esc.");
  // Index 3 is Leave full screen in the five-entry list, and that entry carries no tooltip.
  EXPECT_EQ(tool_entries(m)[3].tooltip, "");
  // A computer that does not allow it gets no blackout button either way.
  m.blackout->allowed = false;
  EXPECT_EQ(labels(m), (std::vector<std::string>{"Fit", "Put back", "Leave full screen", "Close"}));
}

// Each case gets a fresh Headless and WatchActions, so a field set by one click cannot satisfy a
// later case. The check reads just the field that its button should fill.
TEST(WatchToolbar, ClicksFillTheActions) {
  WatchModel m;
  m.name = "Studio";
  // The blackout is allowed but not on, so the bar offers Black out its screens rather than Show
  // its screens, as the last case needs.
  m.blackout = Blackout{.allowed = true};
  struct Case {
    const char* label;
    std::function<bool(const WatchActions&)> check;
  };
  const std::vector<Case> cases = {
      {"Close", [](const WatchActions& a) { return a.close; }},
      {"Full screen", [](const WatchActions& a) { return a.toggle_full_screen; }},
      {"Open in a window", [](const WatchActions& a) { return a.own_window == true; }},
      {"Black out its screens", [](const WatchActions& a) { return a.black_out == true; }},
  };
  for (const auto& c : cases) {
    Headless h;
    WatchActions actions;
    auto draw = [&] { toolbar(m, actions); };
    h.frame(draw);
    const Item* item = h.trace().find(c.label, "button");
    ASSERT_TRUE(item) << c.label;
    // The Item is copied so the click works from its own rect and text, not from a pointer into
    // the trace while h.click draws more frames.
    const Item copy = *item;
    h.click(copy, draw);
    EXPECT_TRUE(c.check(actions)) << c.label;
  }
}

// With the variable unset the menu stays shut, while the pending mode's label shows on its button.
// Set to 1, the variable opens the menu, and once an outside click closes it, it is not reopened.
TEST(WatchToolbar, ChoicesVariableOpensTheMenuOnceAndPendingModeShows) {
  WatchModel m;
  m.name = "Studio";
  m.choices = Pieces{};
  m.choices->screens = {{0, 1920, 1080}};
  m.choices->pending_mode = true;
  Headless h;
  WatchActions actions;
  auto draw = [&] {
    // Clearing actions at the top of each frame leaves menu_rect set only if the menu was drawn in
    // the latest frame.
    actions = {};
    mode_menu(m, actions);
  };
  {
    marrowvane_test::EnvVar unset("MARROWVANE_CHOICES", std::nullopt);
    h.frame(draw);
    EXPECT_FALSE(actions.menu_rect);
    // The mode asked for shows while it is pending.
    EXPECT_TRUE(h.trace().find("Extend     ", "button"));
  }
  marrowvane_test::EnvVar set("MARROWVANE_CHOICES", "1");
  h.frame(draw);
  h.frame(draw);
  ASSERT_TRUE(actions.menu_rect);
  EXPECT_GT(actions.menu_rect->width(), 0);
  // Closed by a click elsewhere, it stays closed: the variable opened it once.
  h.click(5, 690, draw);
  h.frame(draw);
  EXPECT_FALSE(actions.menu_rect);
}

// The menu opens under its button, clear of every button of the bar, and stays on the display
// when the button stands at its right edge.
TEST(WatchToolbar, TheModeMenuOpensUnderTheBarAndOnTheDisplay) {
  // The variable is unset so the menu opens only from the click below.
  marrowvane_test::EnvVar unset("MARROWVANE_CHOICES", std::nullopt);
  WatchModel m;
  m.name = "Studio";
  m.can_fit = true;
  m.choices = Pieces{};
  m.choices->screens = {{0, 1920, 1080}, {1, 1280, 1024}};
  // An offset of 0 puts the bar at the left. An offset of 800 in a 900-wide display puts the
  // Mirror button near the right edge, which checks that the menu still ends by x 900.
  for (const float at : {0.0f, 800.0f}) {
    Headless h(900, 700);
    WatchActions actions;
    auto draw = [&] {
      actions = {};
      ImGui::SetCursorPosX(ImGui::GetCursorPosX() + at);
      toolbar(m, actions);
    };
    h.frame(draw);
    const Item* button = h.trace().find("Mirror     ", "button");
    ASSERT_TRUE(button);
    const Item mirror = *button;
    h.click(mirror, draw);
    h.frame(draw);
    h.frame(draw);
    ASSERT_TRUE(actions.menu_rect) << at;
    const Rect menu = *actions.menu_rect;
    EXPECT_GE(menu.y0, mirror.rect.y1) << at;
    // Buttons whose bottom is no lower than Mirror's bottom plus 1 count as the bar. The four
    // comparisons are the usual overlap test, so a menu that merely touches a button passes.
    for (const auto& item : h.trace().items())
      if (item.kind == "button" && item.rect.y1 <= mirror.rect.y1 + 1)
        EXPECT_FALSE(menu.x0 < item.rect.x1 && item.rect.x0 < menu.x1 && menu.y0 < item.rect.y1 &&
                     item.rect.y0 < menu.y1)
            << item.text << " under the menu, bar at " << at;
    EXPECT_GE(menu.x0, 0) << at;
    EXPECT_LE(menu.x1, 900) << at;
  }
}

// Each case lists own, full, the three HeaderResponse fields in order, then the expected return,
// start_drag and toggle_maximize. The three results copy the response fields only in an own window
// out of full screen, and drag is set even when the first field is false.
TEST(WatchTitleBar, TheHeaderMovesAndMaximisesOnlyAWindowOfItsOwnOutOfFullScreen) {
  struct Case {
    bool own, full;
    HeaderResponse r;
    bool grab, drag, maximise;
  };
  const Case cases[] = {
      {true, false, {true, false, false}, true, false, false},
      {true, false, {true, true, false}, true, true, false},
      {true, false, {true, false, true}, true, false, true},
      {true, false, {false, true, false}, false, true, false},
      {false, false, {true, true, true}, false, false, false},
      {true, true, {true, true, true}, false, false, false},
  };
  for (const auto& c : cases) {
    WatchActions a;
    EXPECT_EQ(title_bar(c.r, c.full, c.own, a), c.grab);
    EXPECT_EQ(a.start_drag, c.drag);
    EXPECT_EQ(a.toggle_maximize, c.maximise);
  }
}

TEST(WatchTitleBar, TheGripShowsInAWindowOfItsOwnOutOfFullScreen) {
  const std::pair<bool, bool> looks[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& [own, full] : looks) {
    WatchModel m;
    m.own_window = own;
    m.full_screen = full;
    Headless h;
    h.frame([&] { drag_handle(m); });
    const Item* grip = nullptr;
    // Scans every traced item for the drag-handle kind; if several were drawn, the last one is the
    // one checked.
    for (const auto& i : h.trace().items())
      if (i.kind == "drag handle") grip = &i;
    ASSERT_EQ(grip != nullptr, own && !full) << own << full;
    if (!grip) continue;
    EXPECT_FLOAT_EQ(grip->rect.width(), 10);
    EXPECT_FLOAT_EQ(grip->rect.height(), 16);
    EXPECT_EQ(grip->hover, "Drag to move the window. Double-click to maximise it.");
  }
}

}  // namespace
}  // namespace marrowvane::ui::watch
