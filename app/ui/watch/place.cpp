/*
 * Geometry for a watched picture, with no drawing. place_picture centres the picture in its area,
 * either pixel for pixel while serving or scaled to fit. own_window_size reshapes the separate
 * window to the picture's aspect at about the same area. It remembers the last aspect in the
 * caller's variable so an unchanged shape is left alone. viewport_rect and drag_move convert the
 * window's placement and a hand drag into whole pixels or points.
 */
#include "app/ui/watch/place.h"

#include <algorithm>
#include <cmath>

#include "core/geometry/rect.h"

namespace marrowvane::ui::watch {

namespace geo = marrowvane_core::geometry;

std::optional<PicturePlace> place_picture(const Rect& area, uint32_t w, uint32_t h, float ppp, bool serving,
                                          bool own_window) {
  const float W = area.width(), H = area.height();
  if (w == 0 || h == 0 || !(W > 0) || !(H > 0) || !std::isfinite(W) || !std::isfinite(H)) return std::nullopt;
  // One picture pixel per physical pixel. At ppp 2, a 2560-pixel width takes 1280 pt and is used
  // if it fits within half a point. Its corner is then rounded to a whole physical pixel.
  if (serving && ppp > 0 && std::isfinite(ppp)) {
    const float pw = float(w) / ppp, ph = float(h) / ppp;
    if (pw <= W + 0.5f && ph <= H + 0.5f) {
      const float x = std::round((area.cx() - pw / 2) * ppp) / ppp;
      const float y = std::round((area.cy() - ph / 2) * ppp) / ppp;
      return PicturePlace{{x, y, x + pw, y + ph}, true};
    }
  }
  // Scaled by the tighter side. In a 1000×500 area, 1920×1080 scales by about 0.463 to about
  // 889×500, with about 56 pt left on each side.
  const float s = std::min(W / float(w), H / float(h));
  const float pw = float(w) * s, ph = float(h) * s;
  const float x = area.cx() - pw / 2, y = area.cy() - ph / 2;
  // The black fill is used while serving, even when the picture did not fit pixel for pixel.
  return PicturePlace{{x, y, x + pw, y + ph}, serving || own_window};
}

std::optional<Resize> own_window_size(std::optional<float>& window_aspect, uint32_t w, uint32_t h, bool fit,
                                      std::optional<Size> inner, std::optional<Size> display,
                                      std::optional<Rect> outer) {
  if (w == 0 || h == 0) return std::nullopt;
  const float r = float(w) / float(h);
  // Shapes within 1.5 % count as the same, so nothing changes unless fit is asked for. The aspect
  // is recorded even if the window size turns out to be unknown.
  if (window_aspect && std::fabs(*window_aspect - r) <= 0.015f * r && !fit) return std::nullopt;
  window_aspect = r;
  if (!inner || !(inner->width > 0) || !(inner->height > 0)) return std::nullopt;
  const float wi = inner->width, hi = inner->height;
  if (!fit && std::fabs(wi / hi - r) <= 0.015f * r) return std::nullopt;
  // The area is kept and the aspect becomes r. For 1000×600 at 16:9 this gives about 1033×581.
  float nw = std::sqrt(wi * hi * r), nh = std::sqrt(wi * hi / r);
  if (display && display->width > 0 && display->height > 0)
    {
    // The window is shrunk to 90 % of the display on the tighter side, and never grown.
    const float k = std::min({0.9f * display->width / nw, 0.9f * display->height / nh, 1.0f});
    nw *= k;
    nh *= k;
  }
  nw = std::round(nw);
  nh = std::round(nh);
  // Changes under 2 pt are ignored to avoid resizing back and forth.
  if (std::hypot(nw - wi, nh - hi) < 2 || !std::isfinite(nw) || !std::isfinite(nh)) return std::nullopt;
  Resize out{{nw, nh}, std::nullopt};
  if (outer) {
    const float cx = outer->cx(), cy = outer->cy();
    // The outer size grows by the same amount as the inner size, so the corner moves by half of
    // that and the centre stays put.
    out.outer_position = {std::round(cx - (outer->width() - wi + nw) / 2), std::round(cy - (outer->height() - hi + nh) / 2)};
  }
  return out;
}

std::optional<ScreenPlace> viewport_rect(std::optional<float> ppp, std::optional<Size> display,
                                         std::optional<Rect> window) {
  if (!ppp || !display || !window) return std::nullopt;
  const float p = *ppp;
  // The centre and the display size are multiplied by the scale and rounded to whole physical
  // pixels.
  auto size = [&](float v) { return geo::saturate<uint32_t>(std::round(double(v) * p)); };
  return ScreenPlace{geo::saturate<int32_t>(std::round(double(window->cx()) * p)),
                     geo::saturate<int32_t>(std::round(double(window->cy()) * p)), size(display->width),
                     size(display->height)};
}

std::optional<std::pair<int, int>> drag_move(std::optional<WindowDrag>& drag, bool start,
                                             std::optional<std::pair<float, float>> pointer, bool held) {
  // A drag needs the button held and a known pointer. Losing either ends it.
  if (!held || !pointer) {
    drag.reset();
    return std::nullopt;
  }
  if (!drag) {
    // Only a frame that asks to start records the grab spot, and that frame moves nothing.
    if (start) drag = WindowDrag{pointer->first, pointer->second};
    return std::nullopt;
  }
  const double dx = std::round(double(pointer->first) - drag->grab_x);
  const double dy = std::round(double(pointer->second) - drag->grab_y);
  // The pointer's offset from the grab spot, rounded to points, is the move. A zero or non-finite
  // offset gives none.
  if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0 && dy == 0)) return std::nullopt;
  return std::pair{geo::saturate<int>(dx), geo::saturate<int>(dy)};
}

}  // namespace marrowvane::ui::watch
