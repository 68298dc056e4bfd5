// The set-up steps that fill the layout page until the user finishes or skips them: what this
// computer must allow, where the other computer is, and pushing the pointer across once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/views/app.h"
#include "core/geometry/rect.h"

namespace marrowvane::ui {

// A computer on the set-up step's small map: where it is in the layout and the name it shows.
struct MapComputer {
  marrowvane_core::geometry::Rect rect;
  std::string name;
  bool operator==(const MapComputer&) const = default;
};

// How far setting up has come, summed up from one View.
struct SetupState {
  std::optional<std::string> neighbour;
  // The placed computers other than these two, each named as the lists name it.
  std::optional<std::vector<MapComputer>> others;
  marrowvane_core::geometry::Rect here;
  marrowvane_core::geometry::Rect there;
  // 0 left, 1 right, 2 up, 3 down, 255 none.
  uint8_t side = 255;
  std::optional<std::string> pointer_on;
  bool not_elevated = false;
  // 0 does not apply, 1 missing, 2 granted.
  uint8_t input_access = 0;
  uint8_t screen_access = 0;
};

// `welcome` is the test variable MARROWVANE_WELCOME, when set.
SetupState setup_state(const ipc::View& view, std::optional<std::string_view> welcome = std::nullopt);
// The steps as they open.
Wizard welcome_step(const SetupState& state, std::optional<std::string_view> welcome = std::nullopt);
// Whether the steps open with the window: the test variable is set and not empty, or nothing
// was set up and no computer is paired.
bool starts_setup(const ipc::View& view, std::optional<std::string_view> welcome);
// The moves the steps make by themselves, applied each frame before drawing.
void advance(Wizard& wizard, const SetupState& state);

namespace setup {

// The page: its frame, the current step and the buttons. Sets `done` when the user skips or
// finishes. Requests go to the App's outbox.
void setup_page(App& app, Wizard& wizard, const ipc::View& view, const SetupState& state, bool& done,
                bool permission_cards = false);

// Small rows the steps and the settings' account section place: a spinner then "Waiting for
// the browser" or "Looking on this network…", and the signed-in account (a green dot, then who).
void waiting_for_browser();
void looking_row();
void account_line(std::string_view who);

}  // namespace setup

// Opens the steps when the window starts, by the rule of starts_setup, for a window beside the
// core only. An empty test variable counts as unset; it is kept in the App for the steps.
void start_setup(App& app, const ipc::View& view, bool core_here, std::optional<std::string_view> welcome);
// Opens the steps again from their first step on the layout page ("Show the setup again",
// "Show me how").
void restart_setup(App& app, const ipc::View& view);
// The layout page's steps for one frame: the automatic moves, the page, and on finishing the
// settings edit that marks setting up as done.
void setup_frame(App& app, const ipc::View& view, std::optional<std::string_view> welcome = std::nullopt);

}  // namespace marrowvane::ui
