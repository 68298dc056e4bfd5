// A toolkit context that draws without a window or GL: the fonts are baked, frames run to
// their draw lists and are thrown away. Tests and benchmarks draw the views through it and
// read what was drawn from the trace; the pointer is moved and clicked by hand.
#pragma once

#include <functional>
#include <memory>

#include "app/ui/trace.h"

struct ImGuiContext;
struct ImDrawList;

namespace marrowvane::ui {

class Headless {
 public:
  Headless(float width = 900, float height = 700);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // Draws one frame; the trace then holds what it drew. `draw` runs inside a window that
  // fills the display.
  void frame(const std::function<void()>& draw);
  // The same without the window around it, for a caller that lays out windows of its own.
  void bare_frame(const std::function<void()>& draw);
  // Moves the pointer, presses and releases the primary button over three frames.
  void click(float x, float y, const std::function<void()>& draw);
  void click(const Item& item, const std::function<void()>& draw) { click(item.rect.cx(), item.rect.cy(), draw); }
  void move(float x, float y);
  // Presses and releases Escape over two frames.
  void escape(const std::function<void()>& draw);
  const Trace& trace() const { return trace_; }
  // Vertices drawn in the last frame, to tell that something was drawn at all.
  int vertices() const { return vertices_; }

 private:
  void run(const std::function<void()>& draw, bool wrapped);
  ImGuiContext* context_;
  Trace trace_;
  int vertices_ = 0;
};

// The window every page draws into: fills the display, no title, no moving.
void begin_main_window();
void end_main_window();
// Fills the whole display with an opaque colour beneath everything this frame draws, by the
// graphics card's clear rather than a blended quad. False, with nothing done, for a colour that
// is not opaque: the caller draws it.
bool clear_display(Rgba colour);
// A rectangle filled with a colour and rounded corners, as the toolkit fills it. Where the
// colour is opaque and the rectangle's inside stands on whole pixels, the inside is cleared by
// the graphics card in its place among the draw commands and only the corners are drawn: the
// same pixels at a fraction of a software renderer's cost.
void fill_rect(ImDrawList* dl, Rect r, Rgba colour, float rounding);
// Whether the window being drawn is the main window with its background the colour given: a
// fill of that colour straight on it changes no pixel and can be left out.
bool on_main_background(Rgba colour);

}  // namespace marrowvane::ui
