/*
 * Small drawing helpers built on ImGui, each painting one control and, when a trace is current,
 * recording its kind, text, rectangle and colour there. A thread-local counter marks a sizing
 * pass: while it is above 0, every widget here only takes its room (usually a Dummy of its size)
 * and neither draws, records nor reports a click. size_of runs a part in such a pass, reads the
 * group's size and puts the window's layout back, so measure and action_row can place a part
 * before drawing it. The rest turns peer rows into text: how long ago, link state, pairing
 * details, and a name told apart from look-alikes by cached confusable keys.
 */
#include "app/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "core/device.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace marrowvane::ui::widgets {

// Packs the four channels with IM_COL32, the toolkit's 32-bit colour layout.
uint32_t u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

namespace {

// Above 0 while a sizing pass runs: widgets take their room and do nothing else.
thread_local int g_sizing = 0;

// True inside a BeginDisabled block, where the toolkit sets the Disabled item flag.
bool disabled_now() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

void record(std::string_view kind, std::string_view text, Rgba colour) {
  Trace* t = current_trace();
  // Nothing is recorded in a sizing pass, where items are placed only to be measured and the
  // layout is then put back.
  if (!t || g_sizing) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  // The rectangle is the last item's, so this must run right after that item is submitted; the
  // enabled flag is the inverse of the disabled flag in force.
  t->add(Item{std::string(kind), std::string(text), Rect{a.x, a.y, b.x, b.y}, colour, !disabled_now(), {}});
}

// The toolkit takes begin and end pointers, so views need not end in a null character.
const char* end_of(std::string_view s) { return s.data() + s.size(); }

// Whether a text wrapped at `wrap_width` would stay on the lines it has: each of them narrower
// than the wrap by a pixel, so that no difference in how the widths are summed can break it.
// `width` is the text's width on one line when the caller measured it already, else below 0.
bool fits_unwrapped(std::string_view text, float width, float wrap_width) {
  // The toolkit draws an unwrapped text this long by a path of its own.
  if (text.size() > 2000) return false;
  // A width measured by the caller is checked against the pixel margin: 199 in a wrap of 200 fits,
  // 199.5 does not.
  if (width >= 0) return width + 1 <= wrap_width;
  // A wrap of 1 pixel or less leaves no room once the margin is taken.
  if (wrap_width <= 1) return false;
  const char* rest = nullptr;
  // With a maximum width of wrap_width - 1, measuring stops at the first character that would
  // cross it; reaching the end means every line fits.
  ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), wrap_width - 1, 0, text.data(), end_of(text), &rest);
  return rest == end_of(text);
}

// Wrapped or single-line text, drawn as it stands. `width`: as for fits_unwrapped.
void text_item(std::string_view kind, std::string_view text, Rgba colour, Face face, bool wrap, float width = -1) {
  push_face(face);
  // In a sizing pass the text only takes its room, wrapped as it would be when drawn.
  if (g_sizing) {
    // The room the text would take, wrapped as the toolkit would wrap it.
    ImGuiWindow* window = GImGui->CurrentWindow;
    // With no wrap set by the caller and wrapping asked, 0 wraps at the window's right edge;
    // otherwise the caller's position stands, a negative one meaning no wrap.
    float wrap_pos = window->DC.TextWrapPos < 0 && wrap ? 0.0f : window->DC.TextWrapPos;
    // A wrap width of -1 makes CalcTextSize measure on one line.
    float wrap_width = wrap_pos >= 0 ? ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos) : -1.0f;
    ImGui::Dummy(ImGui::CalcTextSize(text.data(), end_of(text), false, wrap_width));
    pop_face();
    return;
  }
  // The colour's alpha is not used: the text is drawn opaque.
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour.r / 255.f, colour.g / 255.f, colour.b / 255.f, 1));
  // A wrap position set by the caller (a column narrower than the window) stands.
  ImGuiWindow* window = GImGui->CurrentWindow;
  bool own_wrap = wrap && window->DC.TextWrapPos < 0;
  float wrap_pos = own_wrap ? 0.0f : window->DC.TextWrapPos;
  // A text that fits is drawn unwrapped: the same glyphs in the same places, without the toolkit
  // looking for places to break it twice, once to size it and once to draw it.
  bool wrapped = wrap_pos >= 0 &&
                 !fits_unwrapped(text, width, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos));
  // A wrapped text pushes 0 only when no caller set a wrap; an unwrapped one pushes -1 whenever
  // any wrap is in force. Example: a caller's wrap at 300 and a text that fits push -1, and the
  // pop puts 300 back.
  const bool push = wrapped ? own_wrap : wrap_pos >= 0;
  if (push) ImGui::PushTextWrapPos(wrapped ? 0.0f : -1.0f);
  ImGui::TextUnformatted(text.data(), end_of(text));
  if (push) ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  pop_face();
  // Recorded after drawing so that the last item is the text itself.
  record(kind, text, colour);
}

// A clickable face with a text on it; the text is measured and drawn literally, so "##" in a
// peer's name is shown rather than read as an id.
bool face_button(std::string_view kind, std::string_view text, Face face, ImVec2 padding, ImVec2 min_size,
                 Rgba rest, Rgba hovered, Rgba pressed, Rgba outline, Rgba fg, bool frame_at_rest,
                 const std::function<void(ImDrawList*, ImVec2, ImVec2, ImU32)>& shape = {}) {
  push_face(face);
  // With a custom shape the text is not measured, so the size comes from padding and min_size
  // alone.
  ImVec2 ts = shape ? ImVec2(0, 0) : ImGui::CalcTextSize(text.data(), end_of(text), false);
  // Example: a glyph of 10 by 16 with padding 6 by 3 gives 22 by 22, raised to the minimum 26 by
  // 24.
  ImVec2 size(std::max(ts.x + padding.x * 2, min_size.x), std::max(ts.y + padding.y * 2, min_size.y));
  // A sizing pass reports no click.
  if (g_sizing) {
    ImGui::Dummy(size);
    pop_face();
    return false;
  }
  // The id comes from the text's bytes, so buttons with different texts in one window do not
  // clash.
  ImGui::PushID(text.data(), end_of(text));
  bool clicked = ImGui::InvisibleButton("##face", size);
  ImGui::PopID();
  bool hover = ImGui::IsItemHovered(), held = ImGui::IsItemActive();
  // Pressed wins over hovered, hovered over rest.
  Rgba fill = held ? pressed : hover ? hovered : rest;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Shapes added straight to the draw list do not get the toolkit's disabled fade, so the style's
  // DisabledAlpha is applied to each colour here.
  float alpha = disabled_now() ? ImGui::GetStyle().DisabledAlpha : 1.0f;
  auto with_alpha = [alpha](Rgba c) {
    c.a = static_cast<uint8_t>(c.a * alpha);
    return u32(c);
  };
  // A face without a frame at rest shows its fill and edge only under the pointer or while held.
  if (frame_at_rest || hover || held) {
    dl->AddRectFilled(a, b, with_alpha(fill), 6);
    // An edge the colour of the face at rest (the accent button's) follows the face.
    dl->AddRect(a, b, with_alpha(outline == rest ? fill : outline), 6, 0, 1.0f);
  }
  if (shape) {
    shape(dl, a, b, with_alpha(fg));
  } else {
    // Centres the text in the face, which may be wider than the text because of min_size.
    ImVec2 at(a.x + (size.x - ts.x) / 2, a.y + (size.y - ts.y) / 2);
    dl->AddText(at, with_alpha(fg), text.data(), end_of(text));
  }
  pop_face();
  // The colour recorded is this frame's fill, so a trace sees hover and press.
  record(kind, text, fill);
  return clicked;
}

}  // namespace

// Hints and small labels wrap; body, semibold, heading and dot texts stay on one line.
void hint(std::string_view text) { text_item("hint", text, palette().text_muted, Face::Small, true); }
void small_label(std::string_view text, Rgba colour) { text_item("label", text, colour, Face::Small, true); }
// A width measured already lets fits_unwrapped skip measuring the text again.
void small_label(std::string_view text, Rgba colour, float width) {
  text_item("label", text, colour, Face::Small, true, width);
}
void label(std::string_view text, Rgba colour) { text_item("label", text, colour, Face::Body, false); }
void semibold(std::string_view text, Rgba colour) { text_item("label", text, colour, Face::Semibold, false); }
void heading(std::string_view text, Rgba colour) { text_item("label", text, colour, Face::SetupHeading, false); }
void dot() { text_item("dot", "·", palette().border_strong, Face::Small, false); }

void section_title(std::string_view text) {
  // Uppercased through the core's Unicode mapping, not byte by byte.
  text_item("section", marrowvane_core::unicode::to_upper(text), palette().text_muted, Face::Section, false);
}

void same_line() { ImGui::SameLine(); }

// An unlabelled Selectable sized to the text is the hit area; the text is painted over it
// literally, so "##" shows, and a click leaves the popup open.
bool menu_entry(std::string_view text) {
  const Palette& p = palette();
  push_face(Face::Body);
  ImVec2 ts = ImGui::CalcTextSize(text.data(), end_of(text), false);
  if (g_sizing) {
    ImGui::Dummy(ts);
    pop_face();
    return false;
  }
  // Taken before the Selectable, which moves the cursor past itself.
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(text.data(), end_of(text));
  bool clicked = ImGui::Selectable("##entry", false,
                                   ImGuiSelectableFlags(ImGuiSelectableFlags_DontClosePopups) | ImGuiSelectableFlags_SpanAvailWidth, ts);
  ImGui::PopID();
  ImGui::GetWindowDrawList()->AddText(at, u32(p.text), text.data(), end_of(text));
  pop_face();
  record("menu item", text, p.text);
  return clicked;
}

bool sizing() { return g_sizing > 0; }

namespace {

// The size `part` takes, run in a sizing pass; the window's layout is put back afterwards.
ImVec2 size_of(const std::function<void()>& part) {
  // Every cursor and line field the group will move is saved, with the last item's data.
  ImGuiContext& g = *GImGui;
  ImGuiWindowTempData& dc = g.CurrentWindow->DC;
  const ImVec2 cursor = dc.CursorPos, prev_line = dc.CursorPosPrevLine, max_pos = dc.CursorMaxPos,
               ideal = dc.IdealMaxPos, curr_size = dc.CurrLineSize, prev_size = dc.PrevLineSize;
  const float curr_base = dc.CurrLineTextBaseOffset, prev_base = dc.PrevLineTextBaseOffset;
  const ImGuiLastItemData last = g.LastItemData;
  // A counter rather than a flag, so a part that measures another part inside it stays in the
  // sizing pass.
  ++g_sizing;
  ImGui::BeginGroup();
  part();
  ImGui::EndGroup();
  --g_sizing;
  // EndGroup makes the group the last item, and its rectangle spans all the part took.
  const ImVec2 size = g.LastItemData.Rect.GetSize();
  dc.CursorPos = cursor;
  dc.CursorPosPrevLine = prev_line;
  dc.CursorMaxPos = max_pos;
  dc.IdealMaxPos = ideal;
  dc.CurrLineSize = curr_size;
  dc.PrevLineSize = prev_size;
  dc.CurrLineTextBaseOffset = curr_base;
  dc.PrevLineTextBaseOffset = prev_base;
  // Restoring the last item keeps IsItemHovered and the like pointing at the caller's item, not at
  // the measured group.
  g.LastItemData = last;
  return size;
}

}  // namespace

float measure(const std::function<void()>& part) { return size_of(part).x; }

void action_row(const std::function<void()>& left, const std::function<void()>& right) {
  // Each part runs twice a frame, once measured and once drawn; widgets here do nothing in the
  // first run, but other code in a part runs both times.
  const ImVec2 l = left ? size_of(left) : ImVec2(0, 0);
  const ImVec2 r = right ? size_of(right) : ImVec2(0, 0);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The part drawn at `x`, in a group so that it is one item of the row.
  auto part = [](const std::function<void()>& draw, ImVec2 at) {
    ImGui::SetCursorScreenPos(at);
    ImGui::BeginGroup();
    if (draw) draw();
    ImGui::EndGroup();
  };
  // Example: 400 available, spacing 8, left 150 by 24, right 200 by 30: 358 fits, so the row is 30
  // high, the left part goes 3 down and the right starts at x + 200.
  if (l.x + spacing + r.x <= avail) {
    // One row, both parts centred on its height.
    const float height = std::max(l.y, r.y);
    part(left, ImVec2(start.x, start.y + std::floor((height - l.y) / 2)));
    // The left part's bottom, read before the right part replaces the last item.
    const float bottom = ImGui::GetItemRectMax().y;
    if (r.x > 0) {
      part(right, ImVec2(start.x + avail - r.x, start.y + std::floor((height - r.y) / 2)));
    }
    ImGui::SetCursorScreenPos(start);
    // The cursor goes back and one Dummy as wide as the row advances the layout once, by the
    // larger of the measured height and how far either part actually reached.
    ImGui::Dummy(ImVec2(avail, std::max(height, std::max(bottom, ImGui::GetItemRectMax().y) - start.y)));
    return;
  }
  // Too narrow for one row: the left part on its line, the right one below it.
  part(left, start);
  if (r.x <= 0) return;
  const float y = ImGui::GetCursorScreenPos().y;
  // Clamped at 0 so a right part wider than the row starts at the row's left edge.
  part(right, ImVec2(start.x + std::max(0.0f, avail - r.x), y));
}

bool button(std::string_view text, bool small, bool accent, bool enabled) {
  const Palette& p = palette();
  // Small buttons have smaller padding and no minimum height; accent buttons get 3 more across and
  // 1 more down.
  ImVec2 pad = small ? ImVec2(9, 3) : ImVec2(10, 4);
  if (accent) pad = ImVec2(pad.x + 3, pad.y + 1);
  // Inside the disabled block face_button fades its colours and the toolkit ignores input; the
  // result is also masked with `enabled`.
  ImGui::BeginDisabled(!enabled);
  bool clicked;
  if (accent) {
    Rgba white{255, 255, 255, 255};
    // Lighter under the pointer, darker while pressed.
    Rgba hovered = mix(p.accent, white, 0.12f), pressed = mix(p.accent, Rgba{0, 0, 0, 255}, 0.14f);
    clicked = face_button("button", text, small ? Face::Small : Face::Semibold, pad, ImVec2(0, small ? 0 : 24),
                          p.accent, hovered, pressed, p.accent, white, true);
  } else {
    clicked = face_button("button", text, small ? Face::Small : Face::Body, pad, ImVec2(0, small ? 0 : 24), p.surface,
                          p.surface_hover, p.surface_active, p.border, enabled ? p.text : p.text_secondary, true);
  }
  ImGui::EndDisabled();
  return clicked && enabled;
}

bool glyph_button(std::string_view symbol, bool active) {
  const Palette& p = palette();
  // An active glyph keeps one colour in every state and always shows its frame.
  if (active) {
    return face_button("glyph", symbol, Face::Glyph, ImVec2(6, 3), ImVec2(26, 24), p.surface_active, p.surface_active,
                       p.surface_active, p.border_strong, p.text, true);
  }
  return face_button("glyph", symbol, Face::Glyph, ImVec2(6, 3), ImVec2(26, 24), p.surface, p.surface_hover,
                     p.surface_active, p.border_strong, p.text_secondary, false);
}

// The "⌖" string serves only as id and trace text; the shape draws the face.
bool map_button(bool active) {
  // The fonts have no "⌖": a ring with four ticks stands for it.
  auto crosshair = [](ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour) {
    ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
    // A ring of radius 4.5, with ticks from 3 to 7.5 off centre that start inside it.
    dl->AddCircle(c, 4.5f, colour, 16, 1.3f);
    dl->AddLine(ImVec2(c.x - 7.5f, c.y), ImVec2(c.x - 3, c.y), colour, 1.3f);
    dl->AddLine(ImVec2(c.x + 3, c.y), ImVec2(c.x + 7.5f, c.y), colour, 1.3f);
    dl->AddLine(ImVec2(c.x, c.y - 7.5f), ImVec2(c.x, c.y - 3), colour, 1.3f);
    dl->AddLine(ImVec2(c.x, c.y + 3), ImVec2(c.x, c.y + 7.5f), colour, 1.3f);
  };
  const Palette& p = palette();
  if (active) {
    return face_button("glyph", "⌖", Face::Glyph, ImVec2(6, 3), ImVec2(26, 24), p.surface_active, p.surface_active,
                       p.surface_active, p.border_strong, p.text, true, crosshair);
  }
  return face_button("glyph", "⌖", Face::Glyph, ImVec2(6, 3), ImVec2(26, 24), p.surface, p.surface_hover,
                     p.surface_active, p.border_strong, p.text_secondary, false, crosshair);
}

bool combo(const char* id, std::string_view face, float width) {
  const Palette& p = palette();
  ImGui::SetNextItemWidth(width);
  // Corners taken before BeginCombo, which moves the cursor.
  const ImVec2 a = ImGui::GetCursorScreenPos();
  const ImVec2 b(a.x + width, a.y + ImGui::GetFrameHeight());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The toolkit would cut a face at "##"; the face is painted here as it is, clipped to the box.
  const bool open = ImGui::BeginCombo(id, nullptr);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  // The clip ends one frame height short of the right edge, leaving the arrow square, which is
  // that wide, uncovered.
  dl->PushClipRect(ImVec2(a.x + pad.x, a.y), ImVec2(b.x - (b.y - a.y), b.y), true);
  dl->AddText(ImVec2(a.x + pad.x, a.y + pad.y), ImGui::GetColorU32(ImGuiCol_Text), face.data(), end_of(face));
  dl->PopClipRect();
  record_shape("combo", face, Rect{a.x, a.y, b.x, b.y}, p.inset);
  // When this returns true the caller must end the combo with EndCombo.
  return open;
}

bool combo_entry(std::string_view text, bool selected) {
  ImGui::PushID(text.data(), end_of(text));
  // The unlabelled Selectable is the hit area; the text is put right after it with no gap and
  // drawn as it stands.
  const bool clicked = ImGui::Selectable("##entry", selected);
  ImGui::SameLine(0, 0);
  ImGui::TextUnformatted(text.data(), end_of(text));
  ImGui::PopID();
  return clicked;
}

bool fit_button() {
  // The fonts have no "⛶": four corner brackets around an empty square stand for it.
  auto corners = [](ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 colour) {
    const ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
    constexpr float kHalf = 6.5f, kArm = 4.0f, kStroke = 1.4f;
    // Each of the four corners: points at ±6.5 from centre, with arms of 4 running back inwards,
    // so the top-left arm ends at (c - 2.5, c - 6.5) and (c - 6.5, c - 2.5).
    for (const float sx : {-1.0f, 1.0f}) {
      for (const float sy : {-1.0f, 1.0f}) {
        const ImVec2 corner(c.x + sx * kHalf, c.y + sy * kHalf);
        const ImVec2 points[] = {ImVec2(corner.x - sx * kArm, corner.y), corner, ImVec2(corner.x, corner.y - sy * kArm)};
        dl->AddPolyline(points, 3, colour, ImDrawFlags_None, kStroke);
      }
    }
  };
  const Palette& p = palette();
  return face_button("glyph", "⛶", Face::Glyph, ImVec2(6, 3), ImVec2(26, 24), p.surface, p.surface_hover,
                     p.surface_active, p.border_strong, p.text_secondary, false, corners);
}

bool toggle(std::string_view id, bool& value) {
  // Measures as the fixed 32 by 18 and flips nothing.
  if (g_sizing) {
    ImGui::Dummy(ImVec2(32, 18));
    return false;
  }
  const Palette& p = palette();
  ImGui::PushID(id.data(), end_of(id));
  bool clicked = ImGui::InvisibleButton("##toggle", ImVec2(32, 18));
  ImGui::PopID();
  // The value flips on the click, so the knob is drawn at its new side this frame.
  if (clicked) value = !value;
  float t = value ? 1.0f : 0.0f;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Rgba track = mix(p.inset, p.accent, t);
  dl->AddRectFilled(a, b, u32(track), 9);
  dl->AddRect(a, b, u32(mix(p.border_strong, p.accent, t)), 9, 0, 1.0f);
  // The knob's centre is 9 from the left end when off and 9 from the right when on, a.x + 9 or a.x
  // + 23 for a width of 32.
  float x = (a.x + 9) * (1 - t) + (b.x - 9) * t, y = (a.y + b.y) / 2;
  // A shadow half a pixel lower, fainter in the light theme (alpha 26) than in the dark (56).
  dl->AddCircleFilled(ImVec2(x, y + 0.5f), 6.5f, IM_COL32(0, 0, 0, is_light() ? 26 : 56));
  Rgba base = is_light() ? Rgba{255, 255, 255, 255} : p.text_secondary;
  dl->AddCircleFilled(ImVec2(x, y), 6.0f, u32(mix(base, Rgba{255, 255, 255, 255}, t)));
  record("toggle", id, track);
  return clicked;
}

bool chip(std::string_view text, Rgba colour, bool clickable) {
  const Palette& p = palette();
  push_face(Face::Small);
  ImVec2 ts = ImGui::CalcTextSize(text.data(), end_of(text), false);
  // 31 beyond the text: the dot centred at 11.5, the text from 21, leaving 10 on the right.
  ImVec2 size(ts.x + 31, ts.y + 4);
  if (g_sizing) {
    ImGui::Dummy(size);
    pop_face();
    return false;
  }
  bool clicked = false;
  ImGui::PushID(text.data(), end_of(text));
  if (clickable) {
    clicked = ImGui::InvisibleButton("##chip", size);
  } else {
    // A chip that cannot be clicked only takes its room, so it always returns false.
    ImGui::Dummy(size);
  }
  ImGui::PopID();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The fill is 16% of the colour over the panel, the edge 42%.
  dl->AddRectFilled(a, b, u32(mix(p.panel, colour, 0.16f)), 11);
  dl->AddRect(a, b, u32(mix(p.panel, colour, 0.42f)), 11, 0, 1.0f);
  float cy = (a.y + b.y) / 2;
  dl->AddCircleFilled(ImVec2(a.x + 11.5f, cy), 3.5f, u32(colour));
  dl->AddText(ImVec2(a.x + 21, cy - ts.y / 2), u32(colour), text.data(), end_of(text));
  pop_face();
  record("chip", text, colour);
  return clicked;
}

void caption_cell(std::string_view caption, std::string_view value, Rgba colour, bool strong) {
  // One pixel between caption and value; the group makes both one item, which the record then
  // covers.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
  ImGui::BeginGroup();
  text_item("caption", caption, palette().text_secondary, Face::Small, false);
  text_item("value", value, colour, strong ? Face::Heading : Face::Value, false);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  record("cell", caption, colour);
}

void spinner(float size) {
  ImGui::Dummy(ImVec2(size, size));
  if (g_sizing) return;
  ImVec2 a = ImGui::GetItemRectMin();
  // The radius keeps the 2-pixel stroke inside the square.
  float r = size / 2 - 1.5f;
  ImVec2 c(a.x + size / 2, a.y + size / 2);
  // The arc turns 6 radians per second of toolkit time and spans 4.5 of the full 2π.
  float start = float(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, start, start + 4.5f, 16);
  dl->PathStroke(u32(palette().text_secondary), 0, 2.0f);
  record("spinner", "", palette().text_secondary);
}

// For items whose rectangle the caller computed itself.
void record_shape(std::string_view kind, std::string_view text, Rect rect, Rgba colour) {
  if (g_sizing) return;
  if (Trace* t = current_trace()) t->add(Item{std::string(kind), std::string(text), rect, colour, true, {}});
}

void hover_text(std::string_view text) {
  if (g_sizing) return;
  // The trace gets the hover text whether or not the pointer is over the item.
  if (Trace* t = current_trace()) t->set_hover(text);
  // Disabled items still show their tooltip.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(320);
    ImGui::TextUnformatted(text.data(), end_of(text));
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

// Both moments in milliseconds; a moment in the future counts as no time.
std::string ago(uint64_t moment, uint64_t now) {
  uint64_t elapsed = now > moment ? now - moment : 0;
  if (elapsed < 90'000) return "just now";
  uint64_t n;
  std::string_view unit;
  // Examples: 90 s gives "1 minute ago", 89 minutes "89 minutes ago", 90 minutes "1 hour ago", 47
  // hours "47 hours ago", 48 hours "2 days ago".
  if (elapsed < 5'400'000) {
    n = elapsed / 60'000;
    unit = "minute";
  } else if (elapsed < 172'800'000) {
    n = elapsed / 3'600'000;
    unit = "hour";
  } else {
    n = elapsed / 86'400'000;
    unit = "day";
  }
  return fmt::format("{} {}{} ago", n, unit, n == 1 ? "" : "s");
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return "";
  size_t i = 0;
  // Advances i past the first code point, so a multi-byte letter is uppercased whole.
  marrowvane_core::utf8::next(text, i);
  std::string out = marrowvane_core::unicode::to_upper(text.substr(0, i));
  out.append(text.substr(i));
  return out;
}

std::optional<std::pair<std::string, Rgba>> link_line(const marrowvane_core::rows::Row& row, uint64_t now) {
  const Palette& p = palette();
  if (row.link && row.online) {
    std::string label;
    Rgba colour;
    // Direct known and false means relayed; direct not known yet means still connecting.
    if (row.link->direct && !*row.link->direct) {
      label = "via relay";
      colour = p.warning;
    } else if (!row.link->direct) {
      label = "connecting";
      colour = p.text_secondary;
    } else {
      label = row.link->cable ? "cable" : "direct";
      colour = p.success;
    }
    // Example: "direct, 12 ms".
    if (row.link->rtt_ms) label = fmt::format("{}, {} ms", label, *row.link->rtt_ms);
    return std::make_pair(label, colour);
  }
  // An online row without a link, or an offline one never seen, gives nothing.
  if (row.last_seen && !row.online) return std::make_pair("last seen " + ago(*row.last_seen, now), p.text_muted);
  return std::nullopt;
}

std::vector<std::string> row_details(const marrowvane_core::rows::Row& row, std::string_view name) {
  using marrowvane_core::rows::Pending;
  std::vector<std::string> out;
  // A pending pairing decides the details before anything about the device.
  if (row.pending == Pending::Asking) {
    if (row.introduced_by) {
      out.push_back(fmt::format("Introduced by {}, waiting for your answer", *row.introduced_by));
    } else {
      out.push_back("Waiting for your answer");
      if (row.words) out.push_back(*row.words);
    }
  } else if (row.pending == Pending::Request) {
    out.push_back("Waiting for them to allow…");
    if (row.words) out.push_back(fmt::format("they should see {}", *row.words));
  } else if (row.pending == Pending::Confirming) {
    out.push_back(fmt::format("Waiting for {} to confirm the words", name));
    if (row.words) out.push_back(*row.words);
  } else if (row.online || !row.nearby || !row.trust) {
    if (row.info) {
      out.push_back(row.os_label);
      size_t n = row.info->monitors.size();
      // Monitors take precedence; with none, shared screens decide between the two descriptions.
      if (n > 0) {
        out.push_back(fmt::format("{} monitor{}", n, n == 1 ? "" : "s"));
      } else if (!row.info->shared_screens.empty()) {
        out.push_back("keyboard, trackpad and screen");
      } else {
        out.push_back("keyboard and trackpad");
      }
    } else {
      out.push_back(row.nearby ? "Not paired" : "Not seen yet");
    }
  } else {
    out.push_back("Connecting…");
  }
  return out;
}

namespace {

// The look-alike keys of the rows last shown, kept until a name changes. A key goes through the
// Unicode confusables data; finding one for every pair of rows on every frame cost more than
// drawing the page.
class RowKeys {
 public:
  // The key of each row, in row order.
  const std::vector<std::string>& of(const std::vector<marrowvane_core::rows::Row>& rows) {
    // The same names in the same order reuse the keys as they are.
    const bool same = names_.size() == rows.size() &&
                      std::equal(names_.begin(), names_.end(), rows.begin(),
                                 [](const std::string& n, const marrowvane_core::rows::Row& r) { return n == r.name; });
    if (same) return keys_;
    std::vector<std::string> names, keys;
    names.reserve(rows.size());
    keys.reserve(rows.size());
    for (const auto& row : rows) {
      // A name the rows had before keeps its key.
      const auto known = std::find(names_.begin(), names_.end(), row.name);
      names.push_back(row.name);
      keys.push_back(known != names_.end() ? keys_[size_t(known - names_.begin())]
                                           : marrowvane_core::device::confusable_skeleton(row.name));
    }
    names_ = std::move(names);
    keys_ = std::move(keys);
    // The references returned stay valid until names change and the lists are rebuilt.
    return keys_;
  }

  // The key of a name: a row's, or kept in `slot` for a name that is no row's (this computer's).
  const std::string& key(std::string_view name, std::pair<std::string, std::string>& slot) {
    const auto known = std::find(names_.begin(), names_.end(), name);
    if (known != names_.end()) return keys_[size_t(known - names_.begin())];
    // The skeleton is computed only when the slot's name changes.
    if (slot.first != name) {
      slot.first.assign(name);
      slot.second = marrowvane_core::device::confusable_skeleton(name);
    }
    return slot.second;
  }

  std::pair<std::string, std::string> own, asked;

 private:
  std::vector<std::string> names_, keys_;
};

// Per thread: the window and the tray menu each draw their own rows.
thread_local RowKeys g_row_keys;

}  // namespace

std::string told_apart(const std::vector<marrowvane_core::rows::Row>& rows, std::string_view id, std::string_view name,
                       std::string_view own_name) {
  RowKeys& cache = g_row_keys;
  // The rows' keys are brought up to date before any key is looked up, since the lookup reads
  // them.
  const std::vector<std::string>& keys = cache.of(rows);
  const std::string& key = cache.key(name, cache.asked);
  // An empty key (a blank name) looks like nothing.
  bool alike = !key.empty() && !own_name.empty() && cache.key(own_name, cache.own) == key;
  // A row with the asked id is the asked computer itself and does not count as a look-alike.
  for (size_t i = 0; !alike && !key.empty() && i < rows.size(); ++i) alike = rows[i].id != id && keys[i] == key;
  // Alike names get the id's key added so the two can be told apart.
  if (alike) return marrowvane_core::device::with_key(name, id);
  return std::string(name);
}

}  // namespace marrowvane::ui::widgets
