// Where a watched picture goes: its rectangle in the area given to it, the size the separate
// watch window takes to fit the picture's shape, and the display the window sits on.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "app/ui/trace.h"

namespace marrowvane::ui::watch {

struct PicturePlace {
  Rect picture;
  // Whether the area behind is filled black (serving or in its own window) or with the
  // rounded inset fill.
  bool black = false;
};

// The picture of w × h pixels in the area; `ppp` is physical pixels per point. While serving,
// a picture that fits is shown pixel for pixel on whole display pixels; otherwise it is scaled
// to fit. None for a picture of no width or height, or an area or scale that is not usable.
std::optional<PicturePlace> place_picture(const Rect& area, uint32_t w, uint32_t h, float ppp, bool serving,
                                          bool own_window);

struct Size {
  float width = 0, height = 0;
};
struct Resize {
  Size inner;
  // The outer corner that keeps the window's centre, when its outer rectangle is known.
  std::optional<std::pair<float, float>> outer_position;
};

// The separate window's new inner size for a picture of w × h, keeping its area and staying
// within 90 % of the display; none when nothing is to change. `window_aspect` is the shape the
// window was last sized to, updated here.
std::optional<Resize> own_window_size(std::optional<float>& window_aspect, uint32_t w, uint32_t h, bool fit,
                                      std::optional<Size> inner, std::optional<Size> display,
                                      std::optional<Rect> outer);

// The window's centre and its display's size in physical pixels.
// A window of its own moved by hand: the spot of the window, in its own points, the pointer took
// hold of.
struct WindowDrag {
  float grab_x = 0, grab_y = 0;
};
// The move, in points, that brings the held spot back under the pointer. A drag starts when
// asked while the primary button is held and ends when it is let go (or the pointer is lost).
std::optional<std::pair<int, int>> drag_move(std::optional<WindowDrag>& drag, bool start,
                                             std::optional<std::pair<float, float>> pointer, bool held);

struct ScreenPlace {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const ScreenPlace&) const = default;
};
// None until the scale, the display's size and the window's rectangle are all known.
std::optional<ScreenPlace> viewport_rect(std::optional<float> ppp, std::optional<Size> display,
                                         std::optional<Rect> window);

}  // namespace marrowvane::ui::watch
