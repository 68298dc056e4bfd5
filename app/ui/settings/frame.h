// The settings page's frame: the centred column, the cards, the collapsible headers, and the
// row pieces every section shares (label cell, switch row, slider row, text field).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/core_link.h"
#include "app/ui/settings/page_state.h"
#include "app/ui/typed_settings.h"

namespace marrowvane::ui {
struct App;
}

namespace marrowvane::ui::settings {

using Config = marrowvane_core::config::Config;

// The column: at most 660 wide, centred with its left edge on a whole point.
struct Column {
  float x = 0, width = 0;
};
Column column_for(float left, float available);

// Draws the settings page in the centred column of the current area, which scrolls.
void settings_column(const ipc::View& view, App& app);
// The page itself; `reveal_at` gets the screen height a reveal asks the scroll area to show.
void settings_page(const ipc::View& view, App& app, std::optional<float>& reveal_at);

// 4 points, then the framed card around `body`.
void card(const std::function<void()>& body);
// A header that opens and closes its card; returns whether the section is open after this
// frame's click. Every section starts open and keeps its state while the window runs.
bool collapsible_section(std::string_view title, const std::function<void()>& body);

// The 148 × 24 cell holding a row's label.
void row_label(std::string_view label);
// A label (with an optional hint under it) and a switch at the right edge; true in the frame
// it was flipped, with `value` holding the new position.
bool toggle_row(std::string_view label, std::string_view hint, bool& value);

// One slider member: its range, scale, step and unit.
struct SliderSpec {
  std::string_view label;
  double lo, hi;
  bool logarithmic = false;
  // 0: none.
  double step = 0;
  std::string_view unit;
};
// The slider's number rounded to its step, as the nearest decimal (1.15, not 1.1500000000000001).
double snap(double n, const SliderSpec& spec);
// Draws the row; the number to store when an edit ended this frame. A number that is not
// finite shows at the range's low end until moved.
std::optional<double> setting_slider_row(PageState& state, const SliderSpec& spec, double value);

// A single-line field over the buffer; true when it lost the keyboard focus this frame (Return
// ends it as a click elsewhere does) with the text changed. `max_chars` counts characters, 0 for
// no limit.
struct FieldResult {
  bool changed = false, committed = false, focused = false;
};
FieldResult text_field(std::string_view id, EditBuffer& buffer, float width, size_t max_chars = 0,
                       std::string_view placeholder = {});
// Follows the configured value unless the user is editing the field.
void adopt_configured_text(EditBuffer& buffer, bool focused, const std::string& configured, bool pending);

// A label part with its control at the right edge, or below it when both do not fit.
void fitting_row(std::string_view label, const std::function<void()>& control, float control_width);

}  // namespace marrowvane::ui::settings
