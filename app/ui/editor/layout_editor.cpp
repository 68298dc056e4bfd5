/*
 * Draws and drives the layout canvas for one frame, keeping everything that must outlive the frame
 * in EditorState. computers_of turns the View into EditorComputers, and fit sets scale and pan on
 * the first frame or when the count changes. Each computer is drawn in drawing_order from
 * screens_of and bounds_of and recorded as a Hit. Hits are then walked topmost first for clicks
 * and drags. A drag only accumulates pointer movement; on release, drop snaps and separates the
 * target and hands one MoveDevice to link.send, and the next View shows the result.
 */
#include "app/ui/editor/layout_editor.h"

#include <fmt/core.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/adding_texts.h"
#include "app/ui/widgets.h"
#include "core/device.h"
#include "core/geometry/screens.h"
#include "core/identity.h"
#include "core/layout/placed.h"

namespace marrowvane::editor {

namespace geo = mc::geometry;
using ui::Rgba;

// Each flag compares the placed computer's id with the engine's local id, its peer set and the
// computer currently controlling this one.
std::vector<EditorComputer> computers_of(const ipc::View& view) {
  const auto& e = view.engine;
  std::vector<EditorComputer> out;
  out.reserve(e.placed.size());
  for (const auto& p : e.placed) {
    const std::string& id = p.info.id;
    out.push_back({p.info, p.offset, id == e.local.id, e.peers.contains(id), e.controlled_by == id});
  }
  // Two computers of one name carry their keys on their tags.
  std::vector<std::string> names;
  // The names are copied before any renaming, so a suffix added to one computer cannot stop its
  // namesake from matching; both of a pair named "Studio" get a key.
  for (const auto& c : out) names.push_back(c.info.name);
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < names.size(); ++j) {
      // The break adds the key once, however many namesakes a computer has.
      if (i != j && mc::device::looks_alike(names[i], names[j])) {
        out[i].info.name = fmt::format("{} · key {}", names[i], mc::identity::short_(out[i].info.id));
        break;
      }
    }
  }
  return out;
}

// The returned view points into c.info.name, so it is valid only while c lives; draw_tag copies it
// into a string.
std::string_view tag_text(const EditorComputer& c) { return c.here ? "This computer" : std::string_view(c.info.name); }

std::vector<const EditorComputer*> drawing_order(const std::vector<EditorComputer>& computers) {
  std::vector<const EditorComputer*> order;
  for (const auto& c : computers) order.push_back(&c);
  // false sorts before true, giving (neither), (connected), (here), (here and connected); the
  // stable sort keeps the View's order inside each group. The pointers are into `computers` and
  // must not outlive it.
  std::stable_sort(order.begin(), order.end(), [](const EditorComputer* a, const EditorComputer* b) {
    return std::pair(a->here, a->connected) < std::pair(b->here, b->connected);
  });
  return order;
}

// Without monitors the computer falls back to geo::layout_screens, none of them naming a shown
// computer.
std::vector<ScreenOf> screens_of(const EditorComputer& c, const std::vector<EditorComputer>& all) {
  std::vector<ScreenOf> out;
  if (c.info.monitors.empty()) {
    for (const auto& m : geo::layout_screens(c.info)) out.push_back({m, std::nullopt});
    return out;
  }
  for (uint32_t i = 0; i < c.info.monitors.size(); ++i) {
    // Monitor i is dropped when some other computer has a monitor that shows this device's screen
    // i, since it is drawn there instead.
    const bool shown_elsewhere = std::any_of(all.begin(), all.end(), [&](const EditorComputer& o) {
      if (o.info.id == c.info.id) return false;
      return std::any_of(o.info.monitors.begin(), o.info.monitors.end(), [&](const mc::device::Monitor& m) {
        return m.shows && m.shows->device == c.info.id && m.shows->screen == i;
      });
    });
    if (shown_elsewhere) continue;
    const auto& m = c.info.monitors[i];
    std::optional<std::string> name;
    if (m.shows) {
      // Used when the shown device is not among the placed computers.
      name = "another computer";
      for (const auto& o : all)
        if (o.info.id == m.shows->device) {
          name = o.info.name;
          break;
        }
    }
    out.push_back({m, name});
  }
  return out;
}

Rect bounds_of(const EditorComputer& c, const std::vector<EditorComputer>& all) {
  auto screens = screens_of(c, all);
  // Every monitor may be shown elsewhere; the computer's overall bounds then still give it a
  // rectangle to draw and drag.
  if (screens.empty()) return geo::bounds(c.info);
  geo::Union u;
  for (const auto& s : screens) u.add(s.monitor.rect);
  return u.rect();
}

// For example 45 points at scale 0.1 become 450 layout pixels.
int32_t to_layout(float points, float scale) { return geo::saturate<int32_t>(std::round(points / scale)); }

mc::layout::RawOffset dragged_to(const EditorDrag& drag, float scale) {
  // Example: origin (100, 0), moved (30, -10) at scale 0.5 gives (160, -20).
  return {geo::add(drag.origin.x, to_layout(drag.moved_x, scale)), geo::add(drag.origin.y, to_layout(drag.moved_y, scale))};
}

// At scale 0.1 this is 280 layout pixels; at scale 5, 28 / 5 truncates to 5 and the floor of 8
// applies.
int32_t snap_distance(float scale) { return std::max(geo::saturate<int32_t>(std::trunc(28.0f / scale)), 8); }

std::optional<ipc::Request::MoveDevice> drop(const EditorDrag& drag, float scale,
                                             const std::vector<EditorComputer>& computers) {
  auto it = std::find_if(computers.begin(), computers.end(),
                         [&](const EditorComputer& c) { return c.info.id == drag.id; });
  // The dragged computer may have left the View since the drag began; nothing is sent then.
  if (it == computers.end()) return std::nullopt;
  const auto to = dragged_to(drag, scale);
  const Rect moving = geo::moved(bounds_of(*it, computers), to.x, to.y);
  std::vector<Rect> others;
  for (const auto& c : computers)
    if (c.info.id != drag.id) others.push_back(geo::moved(bounds_of(c, computers), c.offset.x, c.offset.y));
  const auto [dx1, dy1] = mc::layout::snap(moving, others, snap_distance(scale));
  // Overlap is resolved on the already snapped rectangle, and both corrections are added onto the
  // dragged position below.
  const auto [dx2, dy2] = mc::layout::resolve_overlap(geo::moved(moving, dx1, dy1), others);
  ipc::Request::MoveDevice move;
  move.id = drag.id;
  move.to = {geo::add(geo::add(to.x, dx1), dx2), geo::add(geo::add(to.y, dy1), dy2)};
  return move;
}

void fit(EditorState& state, const std::vector<EditorComputer>& computers, float width, float height) {
  // With no computers the canvas is fitted to a 1920×1080 area at the origin.
  Rect u{0, 0, 1920, 1080};
  if (!computers.empty()) {
    geo::Union all;
    for (const auto& c : computers) all.add(geo::moved(bounds_of(c, computers), c.offset.x, c.offset.y));
    u = all.rect();
  }
  const bool lone = computers.size() < 2;
  // A lone computer gets wider margins, leaving room for the hint drawn under it.
  const float mx = lone ? 160 : 120, my = lone ? 220 : 120;
  const float sx = (width - mx) / float(std::max(u.w, 1));
  const float sy = (height - my) / float(std::max(u.h, 1));
  // Example: one 1920×1080 computer on an 800×600 canvas gives sx = 640/1920 ≈ 0.333 and sy =
  // 380/1080 ≈ 0.352, so s ≈ 0.333.
  float s = std::isnan(sy) ? sx : std::min(sx, sy);
  // A canvas smaller than its margins gives a negative or NaN scale: the least zoom then.
  if (!(s >= 0.01f)) s = 0.01f;
  // Fitting never enlarges beyond one point per layout pixel.
  state.scale = std::min(s, 1.0f);
  const double cx = double(u.x) + double(u.w) / 2, cy = double(u.y) + double(u.h) / 2;
  state.pan_x = float(width / 2 - cx * state.scale);
  // Pan puts the area's centre in the canvas middle; a lone computer is lifted 24 points for its
  // hint.
  state.pan_y = float(height / 2 - cy * state.scale) - (lone ? 24 : 0);
  state.fitted = true;
  // layout_editor compares this with the current count and refits when a computer appears or
  // leaves.
  state.fitted_count = computers.size();
}

void zoom(EditorState& state, float factor, float ax, float ay) {
  // Factors within 0.0001 of 1, and NaN, change nothing.
  if (!(std::fabs(factor - 1) > 0.0001f)) return;
  const float old = state.scale;
  const float next = std::clamp(old * factor, 0.01f, 3.0f);
  // Keeps the layout point under the anchor fixed: anchor 100, pan 0, scale 1 → 2 gives pan -100,
  // and -100 + 100 × 2 is again 100.
  state.pan_x = ax - (ax - state.pan_x) * next / old;
  state.pan_y = ay - (ay - state.pan_y) * next / old;
  state.scale = next;
}

float grid_spacing(float scale) {
  // Zero, negative, NaN and infinite scales give 0, which the caller takes as no grid.
  if (!(scale > 0) || !std::isfinite(scale)) return 0;
  double step = 100;
  while (step * scale < 40) step *= 2;
  while (step * scale > 120) step /= 2;
  // Scale 0.1: 100 → 200 → 400 layout pixels, 40 points; scale 2: 200 points halved to 100.
  return float(step * scale);
}

std::pair<float, float> hint_position(const ui::Rect& c, const ui::Rect& canvas) {
  float x = c.cx();
  // Below 40 points the clamp's lower bound would exceed its upper bound, so the canvas centre is
  // used instead.
  if (canvas.width() < 40)
    x = canvas.cx();
  else
    x = std::clamp(x, canvas.x0 + 20, canvas.x1 - 20);
  return {x, std::min(c.y1 + 26, canvas.y1 - 48)};
}

namespace {

using ui::widgets::u32;

Rgba kind_colour(const EditorComputer& c) {
  const ui::Palette& p = ui::palette();
  return c.here ? p.accent : c.connected ? p.success : p.text_secondary;
}

// Records the drawn item only while a trace is active; otherwise it does nothing.
void trace(std::string kind, std::string text, const ui::Rect& r, Rgba colour = {}) {
  if (ui::Trace* t = ui::current_trace()) t->add({std::move(kind), std::move(text), r, colour, true, {}});
}

struct Canvas {
  ImVec2 min, max;
  const EditorState& state;
  ImVec2 at(double gx, double gy) const {
    // Layout coordinates are scaled in double before conversion, so large offsets keep their
    // precision until the final float.
    return ImVec2(float(min.x + state.pan_x + gx * state.scale), float(min.y + state.pan_y + gy * state.scale));
  }
};

// One per drawn computer in drawing order: its canvas rectangle and the position it was drawn at
// this frame, reused for tags, the selection outline and hit testing.
struct Hit {
  const EditorComputer* computer;
  ui::Rect rect;
  mc::layout::RawOffset position;
};

// The page choice in the canvas's top-left corner; 2 when nothing was chosen.
uint8_t corner_choice(ImVec2 at) {
  static constexpr const char* kEntries[] = {"Layout", "Map"};
  uint8_t chosen = 2;
  ImGui::SetCursorScreenPos(at);
  for (uint8_t i = 0; i < 2; ++i) {
    if (i) ui::widgets::same_line();
    if (ui::widgets::button(kEntries[i], true, i == 0)) chosen = i;
  }
  return chosen;
}

void draw_computer(ImDrawList* dl, const Canvas& cv, const EditorComputer& c, const std::vector<EditorComputer>& all,
                   mc::layout::RawOffset pos, bool selected) {
  const ui::Palette& p = ui::palette();
  const Rgba kind = kind_colour(c);
  for (const auto& s : screens_of(c, all)) {
    const Rect g = geo::moved(s.monitor.rect, pos.x, pos.y);
    const ImVec2 a = cv.at(g.x, g.y), b = cv.at(double(g.x) + g.w, double(g.y) + g.h);
    // A computer that is neither here nor connected is drawn greyed, more opaque when selected;
    // the others are tinted with their kind colour.
    Rgba fill = (!c.here && !c.connected) ? Rgba{p.border_strong.r, p.border_strong.g, p.border_strong.b,
                                                 uint8_t(selected ? 170 : 90)}
                                          : ui::mix(p.inset, kind, selected ? 0.32f : 0.15f);
    dl->AddRectFilled(a, b, u32(fill), 4);
    const float stroke = selected ? 2.5f : 1.5f;
    // The stroke is inset by half its width so it stays inside the filled rectangle.
    dl->AddRect(ImVec2(a.x + stroke / 2, a.y + stroke / 2), ImVec2(b.x - stroke / 2, b.y - stroke / 2), u32(kind), 4, 0,
                stroke);
    std::string label;
    // Labels are drawn only on screens wider than 60 and taller than 28 points; the trace still
    // records the screen with an empty label.
    if (b.x - a.x > 60 && b.y - a.y > 28) {
      label = s.shows_name ? fmt::format("{}'s screen  {}×{}", *s.shows_name, s.monitor.rect.w, s.monitor.rect.h)
                           : fmt::format("{}  {}×{}", s.monitor.name, s.monitor.rect.w, s.monitor.rect.h);
      ui::push_face(ui::Face::Small);
      dl->AddText(ImVec2(a.x + 8, a.y + 6), u32(p.text_secondary), label.c_str());
      ui::pop_face();
    }
    trace("screen", label, {a.x, a.y, b.x, b.y}, fill);
  }
}

// The name tag on the computer's top-left corner, and what it is doing above its right end.
// Drawn after every computer's screens, so a screen placed just above another never hides it.
void draw_tag(ImDrawList* dl, const EditorComputer& c, const ui::Rect& rect, bool selected) {
  const ui::Palette& p = ui::palette();
  const Rgba kind = kind_colour(c);
  const std::string text(tag_text(c));
  ui::push_face(ui::Face::Semibold);
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  // The tag sits above the rectangle: its bottom 7 points above, its height the text plus 7, its
  // width the text plus 30 for the dot and padding.
  const ImVec2 tag_min(rect.x0, rect.y0 - (size.y + 14)), tag_max(rect.x0 + size.x + 30, rect.y0 - 7);
  dl->AddRectFilled(tag_min, tag_max, u32(p.surface), 5);
  dl->AddRect(ImVec2(tag_min.x + 0.5f, tag_min.y + 0.5f), ImVec2(tag_max.x - 0.5f, tag_max.y - 0.5f),
              u32(selected ? p.accent : p.border), 5, 0, 1.0f);
  dl->AddCircleFilled(ImVec2(tag_min.x + 11, (tag_min.y + tag_max.y) / 2), 3.5f, u32(kind));
  if (!text.empty()) dl->AddText(ImVec2(tag_min.x + 21, tag_min.y + 3.5f), u32(p.text), text.c_str());
  ui::pop_face();
  trace("tag", text, {tag_min.x, tag_min.y, tag_max.x, tag_max.y}, selected ? p.accent : p.border);
  if (c.controlling) {
    ui::push_face(ui::Face::Small);
    const char* text = "controlling this computer";
    const ImVec2 ts = ImGui::CalcTextSize(text);
    // Right-aligned 8 points inside the rectangle's right edge and 10 points above its top.
    dl->AddText(ImVec2(rect.x1 - 8 - ts.x, rect.y0 - 10 - ts.y), u32(p.warning), text);
    ui::pop_face();
    trace("label", text, {rect.x1 - 8 - ts.x, rect.y0 - 10 - ts.y, rect.x1 - 8, rect.y0 - 10}, p.warning);
  }
}

}  // namespace

void layout_editor(PageActions& actions, EditorState& state, const EditorLink& link, const ipc::View& view) {
  const ui::Palette& p = ui::palette();
  ImGuiIO& io = ImGui::GetIO();
  const auto computers = computers_of(view);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // At least one point each way, so fit never divides by an empty canvas.
  const ImVec2 max(min.x + std::max(avail.x, 1.0f), min.y + std::max(avail.y, 1.0f));
  const float width = max.x - min.x, height = max.y - min.y;
  const ui::Rect canvas_rect{min.x, min.y, max.x, max.y};

  // The buttons and the corner choice come first, on the upper layer, so that they take the
  // pointer before the computers and the canvas under them.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  // "Fit to view" at the right, "Auto-arrange" left of it; both act after this frame's drawing.
  ImGui::SetCursorScreenPos(ImVec2(max.x - 8 - 26, min.y + 8));
  const bool fit_asked = ui::widgets::fit_button();
  ui::widgets::hover_text("Fit to view");
  ImGui::SetCursorScreenPos(ImVec2(max.x - 8 - 26 - 4 - 26, min.y + 8));
  const bool arrange_asked = ui::widgets::glyph_button("⊞", false);
  ui::widgets::hover_text("Auto-arrange");
  // Written every frame, so it is 2 unless an entry was clicked in this frame.
  actions.page = corner_choice(ImVec2(min.x + 8, min.y + 8));
  dl->ChannelsSetCurrent(0);

  // Runs before anything is positioned, so this frame already draws with the new scale and pan.
  if (!state.fitted || state.fitted_count != computers.size()) fit(state, computers, width, height);
  // False for no id and for an id that is not among the placed computers.
  auto placed = [&](const std::optional<std::string>& id) {
    return id && std::any_of(computers.begin(), computers.end(), [&](const auto& c) { return c.info.id == *id; });
  };
  if (!placed(state.selected)) {
    state.selected.reset();
    state.reveal.reset();
  }
  Canvas cv{min, max, state};
  auto position_of = [&](const EditorComputer& c) {
    // The dragged computer follows the pointer at its live drag position until the core's next
    // View moves it.
    return state.drag && state.drag->id == c.info.id ? dragged_to(*state.drag, state.scale) : c.offset;
  };
  auto rect_of = [&](const EditorComputer& c) {
    const auto pos = position_of(c);
    const Rect g = geo::moved(bounds_of(c, computers), pos.x, pos.y);
    const ImVec2 a = cv.at(g.x, g.y), b = cv.at(double(g.x) + g.w, double(g.y) + g.h);
    return ui::Rect{a.x, a.y, b.x, b.y};
  };
  // exchange clears the request so it acts once; the panning recentres the computer only when it
  // lies outside the margins, 40 points at the top, clear of the buttons.
  if (auto reveal = std::exchange(state.reveal, std::nullopt); placed(reveal)) {
    for (const auto& c : computers) {
      if (c.info.id != *reveal) continue;
      const ui::Rect r = rect_of(c);
      const bool inside = r.x0 >= min.x + 24 && r.x1 <= max.x - 24 && r.y0 >= min.y + 40 && r.y1 <= max.y - 24;
      if (!inside) {
        state.pan_x += (min.x + max.x) / 2 - r.cx();
        state.pan_y += (min.y + max.y) / 2 - r.cy();
      }
    }
  }

  // Zoom about the pointer while it is over the canvas.
  const bool over = ImGui::IsWindowHovered() && io.MousePos.x >= min.x && io.MousePos.x < max.x &&
                    io.MousePos.y >= min.y && io.MousePos.y < max.y;
  if (over) {
    float z = 1;
    // exp(0.1 × wheel): one notch up zooms by about 1.105; with no wheel movement z stays 1 and
    // zoom returns early.
    if (io.MouseWheel != 0) z *= std::exp(0.002f * io.MouseWheel * 50);
    const bool known = ImGui::IsMousePosValid();
    // The anchor is taken from the canvas's top-left; an unknown pointer position zooms about the
    // centre.
    zoom(state, z, known ? io.MousePos.x - min.x : width / 2, known ? io.MousePos.y - min.y : height / 2);
  }

  dl->PushClipRect(min, max, true);
  ui::fill_rect(dl, canvas_rect, p.inset, 8);
  trace("canvas", "", canvas_rect, p.inset);
  if (const float s = grid_spacing(state.scale); s > 0) {
    const ImU32 grid = ui::is_light() ? IM_COL32(42, 53, 80, 11) : IM_COL32(255, 255, 255, 10);
    float x0 = std::fmod(state.pan_x, s);
    // fmod keeps the sign of pan, so a negative remainder is wrapped: pan -30 with spacing 50
    // gives 20, keeping lines aligned to the global origin.
    if (x0 < 0) x0 += s;
    for (float x = min.x + x0; x < max.x; x += s) dl->AddLine(ImVec2(x, min.y), ImVec2(x, max.y), grid, 1.0f);
    float y0 = std::fmod(state.pan_y, s);
    if (y0 < 0) y0 += s;
    for (float y = min.y + y0; y < max.y; y += s) dl->AddLine(ImVec2(min.x, y), ImVec2(max.x, y), grid, 1.0f);
  }

  std::vector<Hit> hits;
  // Screens for all computers come first; tags and the selection outline follow in separate passes
  // so they are never covered.
  for (const EditorComputer* c : drawing_order(computers)) {
    const bool selected = state.selected == c->info.id;
    const ui::Rect r = rect_of(*c);
    hits.push_back({c, r, position_of(*c)});
    trace("computer", c->info.name, r, kind_colour(*c));
    draw_computer(dl, cv, *c, computers, hits.back().position, selected);
  }
  for (const auto& h : hits) draw_tag(dl, *h.computer, h.rect, state.selected == h.computer->info.id);
  for (const auto& h : hits)
    if (state.selected == h.computer->info.id)
      dl->AddRect(ImVec2(h.rect.x0 - 5.75f, h.rect.y0 - 5.75f), ImVec2(h.rect.x1 + 5.75f, h.rect.y1 + 5.75f),
                  u32(p.accent), 8, 0, 1.5f);

  // The pointer marker.
  std::optional<geo::Point> pointer;
  const auto& mode = view.engine.mode;
  if (mode.remote()) {
    // In remote mode the engine's position is already in global coordinates.
    pointer = mode.pos;
  } else {
    auto here = std::find_if(computers.begin(), computers.end(), [](const auto& c) { return c.here; });
    std::optional<geo::Point> own = link.local_cursor ? link.local_cursor() : std::nullopt;
    if (!own) own = view.cursor;
    // A local pointer is in this computer's own coordinates, so its offset moves it into the
    // global space.
    if (here != computers.end() && own) pointer = geo::Point{own->x + here->offset.x, own->y + here->offset.y};
  }
  if (pointer) {
    const ImVec2 at = cv.at(pointer->x, pointer->y);
    if (at.x >= min.x && at.x <= max.x && at.y >= min.y && at.y <= max.y) {
      dl->AddCircleFilled(at, 5, u32(p.inset));
      dl->AddCircleFilled(at, 3.5f, u32(p.info));
      trace("marker", "", {at.x - 5, at.y - 5, at.x + 5, at.y + 5}, p.info);
    }
  }

  // Interaction, topmost computer first.
  bool stopped = false;
  // Reverse drawing order gives the topmost computer the pointer first; stopped ends the walk once
  // a click or drag is handled.
  for (auto h = hits.rbegin(); h != hits.rend() && !stopped; ++h) {
    const EditorComputer& c = *h->computer;
    const ImVec2 a(std::max(h->rect.x0, min.x), std::max(h->rect.y0, min.y));
    const ImVec2 b(std::min(h->rect.x1, max.x), std::min(h->rect.y1, max.y));
    // The button is clipped to the canvas, and computers with less than one visible point get
    // none.
    if (!(b.x - a.x >= 1 && b.y - a.y >= 1)) continue;
    ImGui::SetCursorScreenPos(a);
    ImGui::PushID("device");
    // Scoping by the device id keeps each computer's button and context popup distinct.
    ImGui::PushID(c.info.id.data(), c.info.id.data() + c.info.id.size());
    const bool clicked = ImGui::InvisibleButton("##computer", ImVec2(b.x - a.x, b.y - a.y));
    const bool active = ImGui::IsItemActive();
    const bool released = ImGui::IsItemDeactivated();
    ui::widgets::hover_text("Drag to place it · right-click for what it can do");
    if (ImGui::BeginPopupContextItem("card")) {
      if (link.card) link.card(c.info, actions);
      ImGui::EndPopup();
    }
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::PopID();
    ImGui::PopID();
    // A click only selects when no drag is in progress.
    if (clicked && !state.drag) {
      state.selected = c.info.id;
      stopped = true;
      break;
    }
    if (active && !state.drag && ImGui::IsMouseDragging(ImGuiMouseButton_Left))
      state.drag = EditorDrag{c.info.id, c.offset, 0, 0};
    if (state.drag && state.drag->id == c.info.id) {
      if (active && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        // Movement accumulates in points; dragged_to converts it to layout pixels at the current
        // scale.
        state.drag->moved_x += io.MouseDelta.x;
        state.drag->moved_y += io.MouseDelta.y;
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        stopped = true;
      } else if (released) {
        // The drag is cleared before sending, so a failed drop leaves no drag behind.
        const EditorDrag drag = *std::exchange(state.drag, std::nullopt);
        if (auto move = drop(drag, state.scale, computers); move && link.send) link.send(std::move(*move));
        stopped = true;
      }
    }
  }
  if (state.drag) {
    const bool drawn =
        std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.computer->info.id == state.drag->id; });
    // A drag whose computer vanished, or whose button was released without reaching its item, ends
    // without sending anything.
    if (!drawn || !ImGui::IsMouseDown(ImGuiMouseButton_Left)) state.drag.reset();
  }
  if (!stopped) {
    ImGui::SetCursorScreenPos(min);
    // Submitted after the computers, so it only gets the pointer when no computer claimed it;
    // dragging it pans, clicking empty space clears the selection.
    const bool clicked = ImGui::InvisibleButton("##canvas", ImVec2(width, height));
    if (!state.drag && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      state.pan_x += io.MouseDelta.x;
      state.pan_y += io.MouseDelta.y;
    } else if (clicked) {
      state.selected.reset();
    }
  }

  // Shown under the only computer, with a second line whose text depends on the account state.
  if (computers.size() <= 1 && !hits.empty()) {
    const auto [x, y] = hint_position(hits.front().rect, canvas_rect);
    const char* first = "Only this computer so far";
    const std::string second(ui::elsewhere_hint(ui::AddingPlace::LayoutHint, view.account.state));
    ui::push_face(ui::Face::Semibold);
    const ImVec2 s1 = ImGui::CalcTextSize(first);
    dl->AddText(ImVec2(x - s1.x / 2, y), u32(p.text_secondary), first);
    ui::pop_face();
    ui::push_face(ui::Face::Small);
    const ImVec2 s2 = ImGui::CalcTextSize(second.c_str());
    dl->AddText(ImVec2(x - s2.x / 2, y + 20), u32(p.text_muted), second.c_str());
    ui::pop_face();
    trace("hint", first, {x - s1.x / 2, y, x + s1.x / 2, y + s1.y}, p.text_secondary);
    trace("hint", second, {x - s2.x / 2, y + 20, x + s2.x / 2, y + 20 + s2.y}, p.text_muted);
  }
  dl->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), u32(p.border), 8, 0, 1.0f);
  dl->PopClipRect();

  // Merging draws channel 1, the buttons, over channel 0, the canvas.
  dl->ChannelsMerge();
  // Both requests take effect next frame, when the unfitted state makes layout_editor fit again;
  // auto-arrange also refits, since it moves the computers.
  if (fit_asked) state.fitted = false;
  if (arrange_asked) {
    if (link.send) link.send(ipc::Request::AutoArrange{});
    state.fitted = false;
  }
  // Leaves the cursor at the canvas's bottom-left so the window's layout continues below it.
  ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
}

}  // namespace marrowvane::editor
