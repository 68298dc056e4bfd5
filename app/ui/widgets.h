// The small drawing routines every page shares. Each draws one widget in the current frame,
// records it in the current trace, and returns what the user did to it. Texts are drawn
// literally: nothing in them is read as markup or a format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/trace.h"
#include "core/rows.h"

namespace marrowvane::ui::widgets {

// Labels.
void hint(std::string_view text);
void small_label(std::string_view text, Rgba colour);
// The same for a text whose width on one line in the small face the caller has measured.
void small_label(std::string_view text, Rgba colour, float width);
void label(std::string_view text, Rgba colour);
void semibold(std::string_view text, Rgba colour);
// A set-up step's heading: 17 points, semibold.
void heading(std::string_view text, Rgba colour);
void dot();
void section_title(std::string_view text);
// The next item on the same line.
void same_line();
// Empty space of `h` points between rows.
void space(float h);
// A colour as Dear ImGui packs it (an ImU32).
uint32_t u32(Rgba c);

// A plain entry of a menu: as wide as the menu, lit while the pointer is over it, its text
// drawn literally. True when clicked; closing the menu is the caller's choice.
bool menu_entry(std::string_view text);

// A row of two parts: side by side, the right part against the right edge, when both fit the
// width available; else the left part on a row of its own and the right part, when it takes
// any width, on a second row against the right edge. Each part is first run in a sizing pass
// that draws nothing, records nothing and takes no input.
void action_row(const std::function<void()>& left, const std::function<void()>& right);
// Whether a sizing pass runs now; a widget that draws by hand draws nothing then.
bool sizing();
// The width `part` takes, from a sizing pass; the layout is left as it was.
float measure(const std::function<void()>& part);

// Buttons: true when clicked this frame. A disabled button is drawn dimmed and never clicks.
bool button(std::string_view text, bool small = false, bool accent = false, bool enabled = true);
bool glyph_button(std::string_view symbol, bool active);
// The network map's "⌖" button, drawn as a shape.
bool map_button(bool active);
// A drop-down list `width` wide whose closed face shows `face` whole, whatever it holds; true
// while it is open, when the caller draws its entries and calls ImGui::EndCombo.
bool combo(const char* id, std::string_view face, float width);
// One entry of an open drop-down, its text shown whole; true when chosen.
bool combo_entry(std::string_view text, bool selected);
// The layout editor's "Fit to view" button, its symbol drawn as four corners.
bool fit_button();
// The on/off switch; flips `value` and returns true when clicked.
bool toggle(std::string_view id, bool& value);
// A status pill; true when clicked and `clickable`.
bool chip(std::string_view text, Rgba colour, bool clickable);
// A caption over a value, as in the link test's cells: the caption small and muted, the value
// at 14 points in its colour, semibold when asked.
void caption_cell(std::string_view caption, std::string_view value, Rgba colour, bool strong);
// A turning arc standing in for a button while its work runs.
void spinner(float size = 14);
// Records a shape drawn straight onto the draw list (a map box, a picture) in the trace.
void record_shape(std::string_view kind, std::string_view text, Rect rect, Rgba colour);
// The hover text of the widget drawn last: shown while the pointer rests on it.
void hover_text(std::string_view text);

// "just now", "{} minute(s) ago", … of a past moment (milliseconds since the Unix epoch).
std::string ago(uint64_t moment, uint64_t now);
// The first character upper-cased (full Unicode mapping).
std::string capitalize(std::string_view text);
// How the connection to a computer runs, or when it was last seen.
std::optional<std::pair<std::string, Rgba>> link_line(const marrowvane_core::rows::Row& row, uint64_t now);
// The lines that describe a computer in the list, in order; `name` is the computer's name as the
// list shows it (told apart from a computer of the same name).
std::vector<std::string> row_details(const marrowvane_core::rows::Row& row, std::string_view name);
// A computer's name as the list and the status chips show it: when another computer in the list,
// or this computer (`own_name`), has a name that looks the same, the name carries its own key,
// "{} · key {}", so the two can be told apart.
std::string told_apart(const std::vector<marrowvane_core::rows::Row>& rows, std::string_view id, std::string_view name,
                       std::string_view own_name = {});

}  // namespace marrowvane::ui::widgets
