/*
 * Turns one frame of local input into Requests for the watched computer. picture_input first
 * decides whether input goes through at all; when it does not, the frame yields a lone
 * StopDriving. When it does, the list starts with the pointer's position as a fraction of the
 * picture. Button changes follow, then one summed wheel move, then the frame's text and editing
 * keys in event order.
 */
#include "app/ui/watch/input.h"

#include <cmath>
#include <string_view>

#include "core/keys.h"

namespace marrowvane::ui::watch {

namespace {

using R = ipc::Request;

// Every edge counts as inside, so a pointer on the picture's last row or column still maps.
bool inside(const Rect& r, float x, float y) { return x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1; }

// The editing keys sent as keys; everything else typed travels as text.
std::optional<marrowvane_core::keys::KeyCode> editing_key(std::string_view key) {
  // Only these names become a WatchKey; any other name, such as a letter or PageUp, gives none and
  // is not sent.
  static constexpr std::string_view kKeys[] = {"ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "Escape", "Tab",
                                               "Backspace", "Enter",     "Delete",     "Home",    "End"};
  for (auto k : kKeys)
    if (k == key) return marrowvane_core::keys::key_from_name(k);
  return std::nullopt;
}

}  // namespace

std::vector<ipc::Request> picture_input(const FrameInput& in, const PictureContext& ctx) {
  std::vector<ipc::Request> out;
  if (!ctx.takes_input || ctx.pointer_there || ctx.showing_other) {
    out.push_back(R::StopDriving{});
    return out;
  }
  if (!in.pointer) {
    out.push_back(R::StopDriving{});
    return out;
  }
  const auto [px, py] = *in.pointer;
  const bool over_controls = (ctx.bar && inside(*ctx.bar, px, py)) || (ctx.popup && inside(*ctx.popup, px, py));
  const bool on_picture = !over_controls && in.area_hovered && inside(ctx.picture, px, py);
  const float w = ctx.picture.width(), h = ctx.picture.height();
  // The size test also rejects NaN and guards the divisions below. A drag begun earlier keeps
  // input flowing while the pointer is off the picture.
  if (!(w > 0 && h > 0) || !in.focused || !(on_picture || ctx.watch_dragging)) {
    out.push_back(R::StopDriving{});
    return out;
  }
  R::WatchPointer pointer;
  // Not clamped: with the picture at x 100 and 800 wide, a pointer at 500 gives 0.5, and one at
  // 950 during a drag gives 1.0625.
  pointer.fx = double(px - ctx.picture.x0) / double(w);
  pointer.fy = double(py - ctx.picture.y0) / double(h);
  pointer.fullscreen = in.fullscreen;
  out.push_back(pointer);
  static constexpr marrowvane_core::keys::MouseButton kButtons[] = {
      marrowvane_core::keys::MouseButton::Left, marrowvane_core::keys::MouseButton::Right,
      marrowvane_core::keys::MouseButton::Middle, marrowvane_core::keys::MouseButton::Back,
      marrowvane_core::keys::MouseButton::Forward};
  // Indices follow FrameInput's order. For one button, a press is sent before a release in the
  // same frame.
  for (size_t b = 0; b < 5; ++b) {
    if (in.pressed[b]) out.push_back(R::WatchButton{kButtons[b], true});
    if (in.released[b]) out.push_back(R::WatchButton{kButtons[b], false});
  }
  float sx = 0, sy = 0;
  for (const auto& e : in.events) {
    const auto* wheel = std::get_if<WheelEvent>(&e);
    if (!wheel) continue;
    float k = 1;
    // Every unit is summed as wheel lines. Points are divided by line_scroll, taken as at least 1,
    // so 120 points at 40 per line is 3 lines; a page counts as 24.
    if (wheel->unit == WheelEvent::Unit::Points) k = 1 / std::max(in.line_scroll, 1.0f);
    if (wheel->unit == WheelEvent::Unit::Pages) k = 24;
    sx += wheel->dx * k;
    sy += wheel->dy * k;
  }
  // Only the horizontal amount changes sign.
  if (sx != 0 || sy != 0) out.push_back(R::WatchWheel{-sx, sy});
  for (const auto& e : in.events) {
    if (const auto* text = std::get_if<TextEvent>(&e)) {
      out.push_back(R::WatchText{text->text});
    } else if (const auto* key = std::get_if<KeyEvent>(&e)) {
      // In full screen Escape stays local: neither its press nor its release is sent.
      if (in.fullscreen && key->key == "Escape") continue;
      if (auto code = editing_key(key->key)) out.push_back(R::WatchKey{*code, key->down});
    }
  }
  return out;
}

}  // namespace marrowvane::ui::watch
