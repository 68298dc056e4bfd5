#include "app/ui/settings/frame.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <vector>
#include <cmath>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/trace.h"
#include "app/ui/views/app.h"
#include "app/ui/widgets.h"
#include "core/utf8.h"

namespace marrowvane::ui::settings {

namespace w = widgets;

namespace {

using widgets::u32;

void record(std::string_view kind, std::string_view text, ImVec2 a, ImVec2 b, Rgba colour) {
  if (Trace* t = current_trace()) t->add(Item{std::string(kind), std::string(text), Rect{a.x, a.y, b.x, b.y}, colour, true, {}});
}

struct FieldLimit {
  size_t max_chars;
};

int limit_chars(ImGuiInputTextCallbackData* data) {
  auto* limit = static_cast<FieldLimit*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && limit && limit->max_chars) {
    // The field's text is the buffer as it stands before this character goes in.
    ImGuiInputTextState* st = ImGui::GetInputTextState(ImGui::GetActiveID());
    size_t have = st ? static_cast<size_t>(st->CurLenW) : 0;
    if (have >= limit->max_chars) return 1;
  }
  return 0;
}

constexpr float kAnimSeconds = 0.12f;

// The toolkit edits 16-bit characters only: a character above U+FFFF would come back as U+FFFD
// after any edit in its field. Each such character is shown as a private-use stand-in from the
// top of that area, the same one for as long as the window runs, and put back on the way out.
constexpr char32_t kStandInTop = 0xF8FF;

std::vector<char32_t>& stand_in_table() {
  static std::vector<char32_t> table;
  return table;
}

std::string with_stand_ins(std::string_view text) {
  auto& table = stand_in_table();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = marrowvane_core::utf8::next(text, i);
    if (c > 0xFFFF) {
      auto it = std::find(table.begin(), table.end(), c);
      size_t n = static_cast<size_t>(it - table.begin());
      // Past the area's room, the character is left to the toolkit.
      if (it == table.end() && table.size() < 0x1000) table.push_back(c);
      if (n < table.size()) c = kStandInTop - static_cast<char32_t>(n);
    }
    marrowvane_core::utf8::append(out, c);
  }
  return out;
}

std::string without_stand_ins(std::string_view text) {
  const auto& table = stand_in_table();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t c = marrowvane_core::utf8::next(text, i);
    if (c <= kStandInTop && kStandInTop - c < table.size()) c = table[kStandInTop - c];
    marrowvane_core::utf8::append(out, c);
  }
  return out;
}

// What the window's draw list held before a card, so that a card wholly out of sight can be
// taken back out of it: its rows still run and answer, but the renderer is not handed the
// thousands of vertices it would only clip away.
class DrawMark {
 public:
  explicit DrawMark(ImDrawList* dl)
      : dl_(dl),
        cmds_(dl->CmdBuffer.Size),
        idx_(dl->IdxBuffer.Size),
        vtx_(dl->VtxBuffer.Size),
        vtx_current_(dl->_VtxCurrentIdx),
        header_(dl->_CmdHeader) {
    // A clip change merges into the command before an empty last one: keep both as they were.
    for (int i = 0; i < 2 && i < cmds_; ++i) tail_[i] = dl->CmdBuffer[cmds_ - 1 - i];
  }
  void rewind() const {
    if (dl_->CmdBuffer.Size < cmds_ - 1 || cmds_ == 0) return;
    dl_->CmdBuffer.resize(cmds_);
    for (int i = 0; i < 2 && i < cmds_; ++i) dl_->CmdBuffer[cmds_ - 1 - i] = tail_[i];
    dl_->IdxBuffer.resize(idx_);
    dl_->VtxBuffer.resize(vtx_);
    dl_->_IdxWritePtr = dl_->IdxBuffer.Data + idx_;
    dl_->_VtxWritePtr = dl_->VtxBuffer.Data + vtx_;
    dl_->_VtxCurrentIdx = vtx_current_;
    dl_->_CmdHeader = header_;
  }

 private:
  ImDrawList* dl_;
  int cmds_, idx_, vtx_;
  unsigned int vtx_current_;
  ImDrawCmdHeader header_;
  ImDrawCmd tail_[2];
};

}  // namespace

Column column_for(float left, float available) {
  float width = std::min(available, 660.0f);
  return {left + std::floor((available - width) * 0.5f), width};
}

void card(const std::function<void()>& body) {
  ImGui::Dummy(ImVec2(0, 4));
  const Palette& p = palette();
  constexpr float kMargin = 16;
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The body goes on the upper channel; the frame is drawn under it once its height is known,
  // so the card is never a frame behind what it holds.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const DrawMark mark(dl);
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const float saved_content = win->ContentRegionRect.Max.x, saved_work = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = at.x + width - kMargin;
  ImGui::Indent(kMargin);
  ImGui::SetCursorScreenPos(ImVec2(at.x + kMargin, at.y + kMargin));
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(std::max(0.0f, width - 2 * kMargin), 0));
  body();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + kMargin;
  ImGui::Unindent(kMargin);
  win->ContentRegionRect.Max.x = saved_content;
  win->WorkRect.Max.x = saved_work;
  dl->ChannelsSetCurrent(0);
  const ImVec2 end(at.x + width, bottom);
  // The small shadow, one point down, then the fill and the outline. The opaque fill hides the
  // shadow everywhere but along its edges, so the shadow is only rasterised in bands there: the
  // same pixels for a fraction of the software renderer's work.
  const ImU32 shadow = IM_COL32(0, 0, 0, is_light() ? 18 : 60);
  constexpr float kBand = 12;
  const ImVec2 s0(at.x, at.y + 1), s1(end.x, end.y + 1);
  const ImVec4 bands[] = {{s0.x - 2, s0.y - 2, s0.x + kBand, s1.y + 2},
                          {s1.x - kBand, s0.y - 2, s1.x + 2, s1.y + 2},
                          {s0.x + kBand, s0.y - 2, s1.x - kBand, s0.y + kBand},
                          {s0.x + kBand, s1.y - kBand, s1.x - kBand, s1.y + 2}};
  for (const ImVec4& band : bands) {
    if (band.z <= band.x || band.w <= band.y) continue;
    dl->PushClipRect(ImVec2(band.x, band.y), ImVec2(band.z, band.w), true);
    dl->AddRectFilled(s0, s1, shadow, 8);
    dl->PopClipRect();
  }
  dl->AddRectFilled(at, end, u32(p.surface), 8);
  dl->AddRect(at, end, u32(p.border), 8, 0, 1.0f);
  dl->ChannelsMerge();
  if (!ImGui::IsRectVisible(ImVec2(at.x, at.y - 1), ImVec2(end.x, end.y + 2))) mark.rewind();
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(width, bottom - at.y));
  record("card", "", at, end, p.surface);
}

bool collapsible_section(std::string_view title, const std::function<void()>& body) {
  const Palette& p = palette();
  ImGui::PushID("collapsible_section");
  ImGui::PushID(title.data(), title.data() + title.size());
  ImGuiStorage* st = ImGui::GetStateStorage();
  ImGuiID open_id = ImGui::GetID("open"), anim_id = ImGui::GetID("openness");
  bool open = st->GetBool(open_id, true);
  float openness = st->GetFloat(anim_id, open ? 1.0f : 0.0f);

  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 at = ImGui::GetCursorScreenPos();
  push_face(Face::Section);
  float text_h = ImGui::GetTextLineHeight();
  pop_face();
  float height = std::max(text_h + 4, 14.0f);
  bool clicked = ImGui::InvisibleButton("##header", ImVec2(width, height));
  bool hovered = ImGui::IsItemHovered();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked) {
    open = !open;
    st->SetBool(open_id, open);
  }
  ImVec2 b = ImGui::GetItemRectMax();
  record("section_header", title, at, b, p.text_muted);
  // The title, upper-cased like every section title, then the 10 × 10 chevron spot.
  ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x + 2, at.y + 2));
  ImGui::PushClipRect(at, b, true);
  w::section_title(title);
  ImGui::PopClipRect();
  float title_right = ImGui::GetItemRectMax().x;
  ImGui::SetCursorScreenPos(after);
  ImVec2 c(title_right + 2 + 5, at.y + height / 2);
  Rgba chevron = hovered ? p.text_secondary : p.text_muted;
  // Right when closed, down when open; turned by the openness.
  float angle = openness * 1.5707964f;
  auto rot = [&](float x, float y) {
    return ImVec2(c.x + x * std::cos(angle) - y * std::sin(angle), c.y + x * std::sin(angle) + y * std::cos(angle));
  };
  ImGui::GetWindowDrawList()->AddTriangleFilled(rot(-2.5f, -4), rot(3, 0), rot(-2.5f, 4), u32(chevron));
  record("chevron", title, ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), chevron);

  // Ease toward the state; a flip this frame starts the turn on the next frame.
  float target = open ? 1.0f : 0.0f;
  if (!clicked && openness != target) {
    float step = ImGui::GetIO().DeltaTime / kAnimSeconds;
    openness = open ? std::min(1.0f, openness + step) : std::max(0.0f, openness - step);
  }
  st->SetFloat(anim_id, openness);
  if (openness > 0) {
    ImGuiID full_id = ImGui::GetID("full");
    if (openness >= 1) {
      ImGui::BeginGroup();
      body();
      ImGui::EndGroup();
      st->SetFloat(full_id, ImGui::GetItemRectSize().y);
    } else {
      float full = st->GetFloat(full_id, 10);
      float eased = openness * openness * (3 - 2 * openness);
      float h = std::max(0.0f, full * eased);
      ImGui::BeginChild("##animated", ImVec2(width, std::max(h, 1.0f)), false,
                        ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
      ImGui::BeginGroup();
      body();
      ImGui::EndGroup();
      float measured = ImGui::GetItemRectSize().y;
      ImGui::EndChild();
      st->SetFloat(full_id, measured);
    }
  }
  ImGui::PopID();
  ImGui::PopID();
  return open;
}

void row_label(std::string_view label) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(148, 24));
  ImVec2 after = ImGui::GetCursorScreenPos();
  float h = ImGui::GetTextLineHeight();
  ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + (24 - h) / 2));
  // Only a label wider than its cell is clipped: a clip per row would cut the window's drawing
  // into one command per row.
  push_face(Face::Body);
  const bool fits = label.find('\n') == std::string_view::npos &&
                    ImGui::CalcTextSize(label.data(), label.data() + label.size()).x <= 144;
  pop_face();
  if (!fits) ImGui::PushClipRect(at, ImVec2(at.x + 144, at.y + 24), true);
  w::label(label, palette().text_secondary);
  if (!fits) ImGui::PopClipRect();
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy(ImVec2(148, 24));
  ImGui::SameLine();
  (void)after;
}

bool toggle_row(std::string_view label, std::string_view hint, bool& value) {
  float width = ImGui::GetContentRegionAvail().x;
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(40.0f, width - 44));
  ImGui::BeginGroup();
  w::label(label, palette().text);
  if (!hint.empty()) w::hint(hint);
  ImGui::EndGroup();
  ImGui::PopTextWrapPos();
  ImVec2 end = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(at.x + width - 32, at.y + 1));
  bool flipped = w::toggle(label, value);
  ImGui::SetCursorScreenPos(end);
  ImGui::Dummy(ImVec2(0, 0));
  return flipped;
}

double snap(double n, const SliderSpec& spec) {
  if (!std::isfinite(n)) return spec.lo;
  n = std::clamp(n, spec.lo, spec.hi);
  if (spec.step <= 0) return n;
  double k = std::round((n - spec.lo) / spec.step);
  // Steps below one are whole fractions (0.05 = 1/20): dividing gives the nearest decimal.
  double inverse = std::round(1 / spec.step);
  double offset = spec.step < 1 && inverse > 0 ? k / inverse : k * spec.step;
  return std::clamp(spec.lo + offset, spec.lo, spec.hi);
}

std::optional<double> setting_slider_row(PageState& state, const SliderSpec& spec, double value) {
  row_label(spec.label);
  ImGui::PushID(spec.label.data(), spec.label.data() + spec.label.size());
  ImGuiID id = ImGui::GetID("##slider");
  double n = std::isfinite(value) ? value : spec.lo;
  if (state.dragging && state.dragging->first == id) n = state.dragging->second;
  // The unit is literal text: a "%" in it must not reach the number format.
  std::string unit;
  for (char ch : spec.unit) {
    unit += ch;
    if (ch == '%') unit += '%';
  }
  const char* digits = spec.step >= 1 ? "%.0f" : spec.step > 0 && spec.step < 0.1 ? "%.2f" : "%.2f";
  std::string format = std::string(digits) + unit;
  double lo = spec.lo, hi = spec.hi;
  ImGuiSliderFlags flags = ImGuiSliderFlags_AlwaysClamp | (spec.logarithmic ? ImGuiSliderFlags_Logarithmic : 0);
  ImGui::SetNextItemWidth(std::min(190.0f, std::max(60.0f, ImGui::GetContentRegionAvail().x)));
  double before = n;
  bool changed = ImGui::SliderScalar("##slider", ImGuiDataType_Double, &n, &lo, &hi, format.c_str(), flags);
  if (changed) n = snap(n, spec);
  bool active = ImGui::IsItemActive();
  bool ended = ImGui::IsItemDeactivatedAfterEdit();
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  record("slider", spec.label, a, b, palette().accent);
  ImGui::PopID();
  std::optional<double> commit;
  if (active && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    // A drag: nothing is stored until it ends.
    if (changed || !state.dragging || state.dragging->first != id) state.dragging = std::pair{uint32_t(id), n};
  } else if (ended) {
    commit = state.dragging && state.dragging->first == id ? state.dragging->second : n;
    state.dragging.reset();
  } else if (changed && n != before) {
    commit = n;
  }
  if (!active && state.dragging && state.dragging->first == id && !ended) state.dragging.reset();
  return commit;
}

FieldResult text_field(std::string_view id, EditBuffer& buffer, float width, size_t max_chars,
                       std::string_view placeholder) {
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetNextItemWidth(std::min(width, std::max(40.0f, ImGui::GetContentRegionAvail().x)));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
  FieldLimit limit{max_chars};
  std::string hint(placeholder);
  ImGuiInputTextFlags flags = max_chars ? ImGuiInputTextFlags_CallbackCharFilter : 0;
  std::string shown = with_stand_ins(buffer.text);
  bool changed = ImGui::InputTextWithHint("##field", hint.c_str(), &shown, flags,
                                          max_chars ? limit_chars : nullptr, &limit);
  if (changed) buffer.text = without_stand_ins(shown);
  ImGui::PopStyleVar();
  FieldResult r;
  r.changed = changed;
  r.focused = ImGui::IsItemActive();
  r.committed = ImGui::IsItemDeactivated() && buffer.text != buffer.adopted;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  record("field", id, a, b, palette().inset);
  // The field keys go to now, so that whoever types from outside can wait for it.
  if (r.focused) record("typing", id, a, b, palette().accent);
  ImGui::PopID();
  return r;
}

void adopt_configured_text(EditBuffer& buffer, bool focused, const std::string& configured, bool pending) {
  if (pending || focused || configured == buffer.adopted) return;
  buffer.set(configured);
}

void fitting_row(std::string_view label, const std::function<void()>& control, float control_width) {
  float avail = ImGui::GetContentRegionAvail().x;
  push_face(Face::Small);
  float label_w = ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
  pop_face();
  float spacing = ImGui::GetStyle().ItemSpacing.x;
  float x0 = ImGui::GetCursorPosX();
  if (avail >= label_w + spacing + control_width) {
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 3));
    w::small_label(label, palette().text_secondary);
    ImVec2 next = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + avail - control_width, at.y));
    control();
    ImGui::SetCursorScreenPos(ImVec2(next.x, std::max(next.y, ImGui::GetCursorScreenPos().y)));
  } else {
    w::small_label(label, palette().text_secondary);
    ImGui::SetCursorPosX(x0 + std::max(0.0f, avail - control_width));
    control();
  }
}

}  // namespace marrowvane::ui::settings
