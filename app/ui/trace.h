// What the widgets drew in the last frame, item by item, so tests and tools can find a widget
// by its text, read its place and colour, and click its centre.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace marrowvane::ui {

struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool operator==(const Rect&) const = default;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct Item {
  // "label", "button", "glyph", "toggle", "chip", …; "typing" marks the field keys go to.
  std::string kind;
  std::string text;
  Rect rect;
  // The colour that marks the item: the face of a button, the text of a label, the dot of a chip.
  Rgba colour;
  bool enabled = true;
  std::string hover;
};

class Trace {
 public:
  void clear() { items_.clear(); }
  void add(Item item) { items_.push_back(std::move(item)); }
  // Sets the hover text of the item added last.
  void set_hover(std::string_view text);
  const std::vector<Item>& items() const { return items_; }
  // The first item with exactly this text (and kind, when given).
  const Item* find(std::string_view text, std::string_view kind = {}) const;
  // Every item whose text contains the part.
  std::vector<const Item*> containing(std::string_view part) const;
  // The items as a JSON array of {kind, text, rect: [x0, y0, x1, y1], enabled}: the widget map a
  // window writes for tests that click it from outside.
  std::string to_json() const;

 private:
  std::vector<Item> items_;
};

// The trace widgets write to; none by default. Set by whoever draws the frame.
Trace* current_trace();
void set_current_trace(Trace* trace);

}  // namespace marrowvane::ui
