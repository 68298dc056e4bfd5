// The layout page's canvas: every placed computer drawn to scale with its screens in the one
// global space, dragged to a new place (one MoveDevice on release, after snapping and pushing
// it out of the others), selected, opened as a card on a secondary click, panned, zoomed and
// fitted. The editor changes nothing itself: the next View shows what the core made of it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/trace.h"
#include "core/geometry/rect.h"

namespace marrowvane::editor {

namespace mc = ::marrowvane_core;
using mc::geometry::Rect;

struct EditorDrag {
  std::string id;
  mc::layout::RawOffset origin;
  // The pointer's movement since the drag began, in points.
  float moved_x = 0, moved_y = 0;
};

// Kept by the window from frame to frame; all empty at start, so the first frame fits.
struct EditorState {
  std::optional<EditorDrag> drag;
  std::optional<std::string> selected;
  // A computer to bring into view; taken by the next frame.
  std::optional<std::string> reveal;
  // Canvas position of the global origin, from the canvas's top-left corner, in points.
  float pan_x = 0, pan_y = 0;
  uint64_t fitted_count = 0;
  // Points per layout pixel.
  float scale = 1;
  bool fitted = false;
};

// What a page asks of the main view.
struct PageActions {
  std::optional<std::pair<std::string, uint32_t>> watch;
  std::optional<std::string> extend;
  // The corner choice: 2 for no change, else the chosen entry (1 opens the network map).
  uint8_t page = 2;
};

struct EditorComputer {
  mc::device::DeviceInfo info;
  mc::layout::RawOffset offset;
  bool here = false;
  bool connected = false;
  bool controlling = false;
};

// The placed computers in the View's order.
std::vector<EditorComputer> computers_of(const ipc::View& view);
// What a computer's name tag reads: "This computer" for this one, as the set-up steps call it;
// the others' names, with the key beside a namesake.
std::string_view tag_text(const EditorComputer& c);
// Neither here nor connected first, then connected, then this computer (drawn last, on top).
std::vector<const EditorComputer*> drawing_order(const std::vector<EditorComputer>& computers);

struct ScreenOf {
  mc::device::Monitor monitor;
  // The computer this screen shows, when it shows one.
  std::optional<std::string> shows_name;
};
// The screens drawn for a computer: its monitors less those another placed computer displays.
std::vector<ScreenOf> screens_of(const EditorComputer& c, const std::vector<EditorComputer>& all);
// Their bounds in the computer's own coordinates.
Rect bounds_of(const EditorComputer& c, const std::vector<EditorComputer>& all);

// Points on the canvas as whole layout pixels: rounded half away from zero, saturated, NaN 0.
int32_t to_layout(float points, float scale);
// Where a drag puts the computer: origin + round(moved / scale).
mc::layout::RawOffset dragged_to(const EditorDrag& drag, float scale);
// 28 points in layout pixels, at least 8.
int32_t snap_distance(float scale);
// The MoveDevice a released drag sends: snapped to the others' edges, then out of them.
std::optional<ipc::Request::MoveDevice> drop(const EditorDrag& drag, float scale,
                                             const std::vector<EditorComputer>& computers);

// Fits pan and scale to the computers on a canvas of this size.
void fit(EditorState& state, const std::vector<EditorComputer>& computers, float width, float height);
// Zooms by `factor` about the anchor (from the canvas's top-left), up to 3 and down to 0.01.
void zoom(EditorState& state, float factor, float anchor_x, float anchor_y);
// The grid's spacing in points: 100 layout pixels doubled or halved into 40 … 120 points.
float grid_spacing(float scale);
// Top centre of the lone computer's hint, under its rectangle and inside the canvas; on a
// canvas too narrow for the 20-point margins, its middle.
std::pair<float, float> hint_position(const ui::Rect& computer, const ui::Rect& canvas);

// What the editor uses besides the View.
struct EditorLink {
  std::function<void(ipc::Request)> send;
  // This computer's pointer on its own screens, read now; none when not known here (the
  // View's cursor is used then).
  std::function<std::optional<mc::geometry::Point>()> local_cursor;
  // Draws a computer's card inside its context menu.
  std::function<void(const mc::device::DeviceInfo&, PageActions&)> card;
};

// Draws one frame of the editor into the space left in the current window.
void layout_editor(PageActions& actions, EditorState& state, const EditorLink& link, const ipc::View& view);

}  // namespace marrowvane::editor
