// The connection history page: every computer's connections, newest first, with how each went.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "app/ui/look.h"
#include "app/ui/views/header.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui {

namespace w = widgets;
namespace history = marrowvane_core::history;

// Rebuilds the lines only when the log pointer, the minute or the list of names has changed. Names
// are compared as id and name pairs, so renaming a computer forces a rebuild. Otherwise the same
// vector is returned, and the reference stays valid until the next rebuild.
const std::vector<history::Line>& HistoryCache::lines(const ipc::View& view, uint64_t now_ms) {
  // The log is compared by pointer identity, not by its contents.
  const auto& log = view.status.connection_history.ptr();
  // The minute number, for example 2 at now 125,000 ms: texts built from now_ms are rebuilt at
  // most once a minute.
  uint64_t minute = now_ms / 60'000;
  const auto named = named_computers(view);
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& n : named) names.emplace_back(n.id, n.name);
  if (log != log_ || minute != minute_ || names != names_) {
    lines_ = history::lines(*log, std::nullopt, now_ms, named);
    log_ = log;
    minute_ = minute;
    names_ = std::move(names);
  }
  return lines_;
}

namespace {

// One row of an entry: as high as a control, its items side by side, each centred on that
// height (a name stands taller than the small texts beside it).
void entry_row(const std::vector<std::pair<Face, std::function<void()>>>& items) {
  // Each item is lowered by floor((24 − its line height) / 2), so a 15-high small text sits 4
  // lower and a taller name sits higher. x moves to just past the last item drawn.
  constexpr float kRowHeight = 24;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  float x = start.x;
  for (const auto& [face, draw] : items) {
    push_face(face);
    const float height = ImGui::GetTextLineHeight();
    pop_face();
    ImGui::SetCursorScreenPos(ImVec2(x, start.y + std::floor((kRowHeight - height) / 2)));
    draw();
    x = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
  }
  // Going back to the start and reserving one 24-high dummy makes the layout advance by exactly
  // one row, whatever the items did to the cursor.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, kRowHeight));
}

}  // namespace

void history_entry(const history::Line& line, bool several) {
  const Palette& p = palette();
  // The entry is one group: its rows lie 2 apart, the next entry the usual spacing below.
  ImGui::BeginGroup();
  // Rows inside the entry lie 2 apart. The pop comes before EndGroup, so the spacing below the
  // group is the usual one again.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  std::vector<std::pair<Face, std::function<void()>>> first;
  if (several) {
    first.emplace_back(Face::Semibold, [&] { w::semibold(line.name, p.text); });
    first.emplace_back(Face::Small, [] { w::dot(); });
  }
  first.emplace_back(Face::Small, [&] { w::small_label(line.when, p.text_secondary); });
  if (!line.path.empty()) {
    first.emplace_back(Face::Small, [] { w::dot(); });
    first.emplace_back(Face::Small, [&] { w::small_label(line.path, p.text_secondary); });
  }
  entry_row(first);
  entry_row({{Face::Small, [&] { w::small_label(line.used, p.text_muted); }},
             {Face::Small, [] { w::dot(); }},
             {Face::Small, [&] { w::small_label(line.end, line.trouble ? p.warning : p.text_secondary); }}});
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void history_list(const std::vector<history::Line>& lines) {
  if (lines.empty()) {
    w::hint("No connections yet. Each one this computer has with another is listed here: when, how, what it was "
            "used for and how it ended.");
    return;
  }
  // The lines come grouped by computer; a group is a run of lines of one peer.
  size_t group = 0;
  // The loop header only counts groups; `i` advances in the inner loop below, to the end of each
  // run.
  for (size_t i = 0; i < lines.size(); ++group) {
    size_t end = i;
    while (end < lines.size() && lines[end].peer == lines[i].peer) ++end;
    // A separator goes only between groups, never above the first one.
    if (group > 0) {
      ImGui::Dummy(ImVec2(0, 4));
      // As wide as the card's body (its item width), not the whole window as a toolkit separator.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float width = std::max(1.0f, ImGui::CalcItemWidth());
      ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y), w::u32(palette().border), 1.0f);
      ImGui::Dummy(ImVec2(width, 1));
      w::record_shape("separator", "", Rect{at.x, at.y, at.x + width, at.y + 1}, palette().border);
      ImGui::Dummy(ImVec2(0, 2));
    }
    // The group index keeps ids apart, so identical widgets in different groups don't collide.
    ImGui::PushID(static_cast<int>(group));
    ImGui::BeginGroup();
    for (; i < end; ++i) history_entry(lines[i], true);
    ImGui::EndGroup();
    ImGui::PopID();
  }
}

void history_page(const std::vector<history::Line>& lines, HistoryFlags& flags) {
  const Palette& p = palette();
  float avail = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  // The column is at most 660 wide and centred: with 800 available it is 660 wide and starts 70 to
  // the right.
  float column = std::min(avail, 660.0f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor((avail - column) / 2));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(column);
  ImGui::Dummy(ImVec2(column, 4));
  float left = ImGui::GetCursorPosX();
  if (w::button("‹  Settings", true)) flags.back = true;
  if (!lines.empty()) {
    w::same_line();
    push_face(Face::Small);
    // The text width plus 18 is taken as the small button's width, so that Clear ends at the
    // column's right edge. It is never placed left of where SameLine leaves the cursor.
    float clear_width = ImGui::CalcTextSize("Clear").x + 18;
    pop_face();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), left + column - clear_width));
    if (w::button("Clear", true)) flags.clear = true;
  }
  ImGui::Dummy(ImVec2(0, 16));
  ImGui::Dummy(ImVec2(2, 0));
  w::same_line();
  w::section_title("Connection history");
  ImGui::Dummy(ImVec2(0, 4));

  // The card: its body is drawn on a channel above its fill, which is laid once its height is known.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Channel 1 takes the body now. The fill goes on channel 0 once the body's height is known, and
  // merging the channels puts the fill beneath the body.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(top.x + 16, top.y + 16));
  ImGui::BeginGroup();
  // A 16 padding on each side gives a body 32 narrower than the column. The zero-high dummy makes
  // the group at least that wide even when the body is narrower.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column - 32);
  ImGui::PushItemWidth(column - 32);
  ImGui::Dummy(ImVec2(column - 32, 0));
  history_list(lines);
  ImGui::PopItemWidth();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The bottom is the body group's lower edge plus the 16 bottom padding.
  float bottom = ImGui::GetItemRectMax().y + 16;
  dl->ChannelsSetCurrent(0);
  ImVec2 a = top, b(top.x + column, bottom);
  // A shadow offset 1 pixel down, darker in the dark look (alpha 40) than in the light one (alpha
  // 14).
  dl->AddRectFilled(ImVec2(a.x, a.y + 1), ImVec2(b.x, b.y + 1), IM_COL32(0, 0, 0, is_light() ? 14 : 40), 8);
  dl->AddRectFilled(a, b, IM_COL32(p.surface.r, p.surface.g, p.surface.b, 255), 8);
  dl->AddRect(a, b, IM_COL32(p.border.r, p.border.g, p.border.b, 255), 8, 0, 1.0f);
  dl->ChannelsMerge();
  w::record_shape("card", "Connection history", Rect{a.x, a.y, b.x, b.y}, p.surface);
  // The layout resumes at the card's bottom edge, because the card was laid outside the normal
  // flow.
  ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
  ImGui::Dummy(ImVec2(column, 8));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  w::hint("Kept on this computer for 30 days, up to 200 connections. It says when and how, never what was typed, "
          "copied or shown, and it leaves this computer only in a report you send.");
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(column, 12));
  ImGui::PopItemWidth();
  ImGui::EndGroup();
}

}  // namespace marrowvane::ui
