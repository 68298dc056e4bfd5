// The watched picture's toolbar: the Mirror or Extend menu button with its pop-up, then Fit,
// the own-window switch, blackout, full screen and Close. The pieces only fill WatchActions;
// the watch window acts on them after the frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/trace.h"
#include "app/ui/views/watch.h"

namespace marrowvane::ui::watch {

struct Blackout {
  std::optional<std::string> note;
  bool allowed = false;
  bool on = false;
  bool mac = false;
};

// The stream's picture: its size in pixels and frame rate.
struct PictureInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t fps = 0;
};

struct WatchModel {
  // The stream's dropped-frame count, while it rose less than 5 s ago.
  std::optional<uint64_t> dropped;
  std::string name;
  // While this computer serves as a screen for the watched one: the hotkey that ends it.
  std::optional<std::string> stop_chord;
  // What the Mirror or Extend menu shows; none hides the menu button.
  std::optional<Pieces> choices;
  std::optional<Blackout> blackout;
  std::optional<PictureInfo> picture;
  // The watched computer can take this computer's input.
  bool input = false;
  bool full_screen = false;
  bool own_window = false;
  bool can_fit = false;
  // The picture comes through the meeting point.
  bool relayed = false;
};

struct WatchActions {
  std::optional<Rect> menu_rect;
  bool close = false;
  bool toggle_full_screen = false;
  bool fit = false;
  // The window of its own is to follow the pointer, or to maximise (or restore).
  bool start_drag = false;
  bool toggle_maximize = false;
  std::optional<bool> black_out;
  std::optional<bool> own_window;
  // What the menu's content chose.
  Results chosen;
};

struct ToolEntry {
  enum class Action : uint8_t { Fit, Window, FullScreen, Close, ShowScreens, BlackOut };
  std::string label;
  std::string tooltip;
  Action action = Action::Close;
};

// The hints beside the picture's name: how to leave full screen, how to stop being a screen,
// then the blackout note.
std::vector<std::string> hint_texts(const WatchModel& model);
// The hints on the current row, each after a dot.
void hints(const WatchModel& model);
// The toolbar's buttons for the model, left to right.
std::vector<ToolEntry> tool_entries(const WatchModel& model);
// The menu button and its pop-up; nothing without `choices`. With MARROWVANE_CHOICES set the
// pop-up opens by itself the first time, once per run.
void mode_menu(const WatchModel& model, WatchActions& actions);
// The menu button, then the entries as buttons; clicks set `actions`.
void toolbar(const WatchModel& model, WatchActions& actions);

// How the pointer dealt with the header (the picture's name and hints) this frame.
struct HeaderResponse {
  bool hovered = false;
  // The primary button went down on the header and the pointer has since moved away.
  bool drag_started = false;
  bool double_clicked = false;
};
// The header moves a window of its own as its title bar would: a drag moves it, a double click
// maximises it. Nothing in the main window or in full screen. Gives whether the pointer takes the
// grab shape.
bool title_bar(const HeaderResponse& response, bool full_screen, bool own_window, WatchActions& actions);
// The grip at the header's start, in a window of its own out of full screen: six dots.
void drag_handle(const WatchModel& model);

}  // namespace marrowvane::ui::watch
