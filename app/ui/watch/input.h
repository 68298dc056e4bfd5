// This computer's pointer, buttons, wheel, editing keys and typed text carried through a
// watched picture as Requests; StopDriving on every frame whose input does not go through.
// Works on one frame's input as the toolkit reported it, so it runs without a window.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ipc/request.h"
#include "app/ui/trace.h"

namespace marrowvane::ui::watch {

struct TextEvent {
  std::string text;
};
// A key by the toolkit's name ("Escape", "PageUp", "A", …).
struct KeyEvent {
  std::string key;
  bool down = false;
};
struct WheelEvent {
  enum class Unit : uint8_t { Points, Lines, Pages };
  Unit unit = Unit::Lines;
  float dx = 0, dy = 0;
};
using InputEvent = std::variant<TextEvent, KeyEvent, WheelEvent>;

// One frame of the window's input.
struct FrameInput {
  bool focused = false;
  bool fullscreen = false;
  // The pointer's latest position; none once it left the window.
  std::optional<std::pair<float, float>> pointer;
  // No other layer lies above the picture area at the pointer.
  bool area_hovered = false;
  // Primary, secondary, middle, first and second extra.
  std::array<bool, 5> pressed{}, released{};
  std::vector<InputEvent> events;
  // Points per wheel line.
  float line_scroll = 1;
};

struct PictureContext {
  Rect picture;
  // The floating toolbar and its open pop-up, this frame.
  std::optional<Rect> bar, popup;
  bool watch_dragging = false;
  // The watched computer takes input.
  bool takes_input = false;
  // This computer's pointer already is on the watched computer through a screen edge.
  bool pointer_there = false;
  // One of this computer's monitors shows another computer's screen.
  bool showing_other = false;
};

// The Requests of this frame, in the order they are sent.
std::vector<ipc::Request> picture_input(const FrameInput& in, const PictureContext& ctx);

}  // namespace marrowvane::ui::watch
