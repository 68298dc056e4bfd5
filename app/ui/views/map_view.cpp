// The network map page: computers on an ellipse, relays in the middle, the links between them
// with their round trips, what flows along them, a legend and the link-test panel of the
// computer in focus.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include <fmt/format.h>

#include "app/ui/look.h"
#include "app/ui/views/pages.h"
#include "app/ui/widgets.h"
#include "core/device.h"
#include "core/identity.h"
#include "core/map.h"
#include "core/utf8.h"

namespace marrowvane::map {

namespace w = ui::widgets;
using ui::Rgba;
namespace cm = marrowvane_core::map;

// One decimal below 10 ms and none above: 3.456 gives "3.5 ms" and 12.4 gives "12 ms".
std::string ms_text(double ms) { return ms < 10 ? fmt::format("{:.1f} ms", ms) : fmt::format("{:.0f} ms", ms); }

// The input is in bits per second, and the same one-decimal-below-10 rule applies: 2.5e6 gives
// "2.5 Mbit/s", 45,000 gives "45 kbit/s" and 500 gives "0.5 kbit/s".
std::string speed_text(double b) {
  double n;
  std::string_view unit;
  if (b < 1e6) {
    n = b / 1e3;
    unit = "kbit/s";
  } else if (b < 1e9) {
    n = b / 1e6;
    unit = "Mbit/s";
  } else {
    n = b / 1e9;
    unit = "Gbit/s";
  }
  return n < 10 ? fmt::format("{:.1f} {}", n, unit) : fmt::format("{:.0f} {}", n, unit);
}

// The sideways offset of flow i of n, spaced 12 apart around the middle. For n = 1 it is 12; for n
// = 2 the offsets are −6 and 6.
float flow_offset(size_t i, size_t n) {
  // Side by side and never on the path itself: an odd number would put one on it.
  float offset = (static_cast<float>(i) - (static_cast<float>(n) - 1) / 2) * 12;
  if (n % 2 == 1) offset += 12;
  return offset;
}

// Places the label at the first segment's midpoint, pushed to the negative side of its normal by
// the label's half extent along that normal, 4 more and any flow offset on that side. On a
// horizontal segment drawn left to right, with a 20-high label and no flows: out = 0 − 4 − 10 =
// −14, that is 14 above the midpoint. With two flows the first lies at −6, giving −20.
Spot link_label_at(const Segment& first, Spot size, size_t flows) {
  constexpr float kClear = 4;
  const auto& [s, e] = first;
  const Spot mid{(s.x + e.x) / 2, (s.y + e.y) / 2};
  const float len = std::hypot(e.x - s.x, e.y - s.y);
  // A segment of zero length (or NaN) has no normal, so the label stays at the midpoint.
  if (!(len > 0)) return mid;
  const Spot normal{-(e.y - s.y) / len, (e.x - s.x) / len};
  // The first flow lies furthest to the negative side; none lies further than the path.
  const float free_edge = flows == 0 ? 0 : std::min(0.0f, flow_offset(0, flows));
  const float half_across = std::fabs(normal.x) * size.x / 2 + std::fabs(normal.y) * size.y / 2;
  const float out = free_edge - kClear - half_across;
  return {mid.x + out * normal.x, mid.y + out * normal.y};
}

// Picks the flows between a and b in either direction, in their order in `flows`. Each is shifted
// along every segment's own normal by its flow_offset, with two points per segment. The points of
// a flow from b are reversed, so a line always ends where its flow arrives. The tag sits 72% along
// the last segment, 13 to one side.
std::vector<FlowLine> flow_lines(const std::vector<cm::Flow>& flows, std::string_view a, std::string_view b,
                                 const std::vector<Segment>& path) {
  std::vector<FlowLine> out;
  if (path.empty()) return out;
  std::vector<const cm::Flow*> joining;
  for (const cm::Flow& f : flows) {
    if ((f.from == a && f.to == b) || (f.from == b && f.to == a)) joining.push_back(&f);
  }
  const auto unit = [](Spot d) {
    const float len = std::hypot(d.x, d.y);
    return len > 0 ? Spot{d.x / len, d.y / len} : d;
  };
  for (size_t i = 0; i < joining.size(); ++i) {
    const cm::Flow& f = *joining[i];
    const float offset = flow_offset(i, joining.size());
    FlowLine line{f.kind, f.from, f.to, {}, {}};
    for (const auto& [s, e] : path) {
      const Spot u = unit({e.x - s.x, e.y - s.y}), normal{-u.y, u.x};
      line.points.push_back({s.x + offset * normal.x, s.y + offset * normal.y});
      line.points.push_back({e.x + offset * normal.x, e.y + offset * normal.y});
    }
    const bool backwards = f.from == b;
    if (backwards) std::reverse(line.points.begin(), line.points.end());
    // The path is not empty, so there are at least two points here.
    const Spot s = line.points[line.points.size() - 2], e = line.points.back();
    const Spot d{e.x - s.x, e.y - s.y}, u = unit(d);
    float side = offset >= 0 ? 1.0f : -1.0f;
    // Reversing the points flips the direction and with it the normal below. Flipping `side` again
    // keeps the tag on the same side of the path as the line's offset.
    if (backwards) side = -side;
    line.tag_at = {s.x + 0.72f * d.x + 13 * side * -u.y, s.y + 0.72f * d.y + 13 * side * u.x};
    out.push_back(std::move(line));
  }
  return out;
}

// Places tags one by one in order. Each tag steps back towards the start of its last segment, 4 at
// a time for at most 60 steps (240), until its box, with a 2 gap, overlaps no tag placed before
// it. It is then kept where it stands, overlapping or not. Lines beyond the length of `sizes` are
// left as they are.
void keep_tags_apart(std::vector<FlowLine>& lines, const std::vector<Spot>& sizes) {
  constexpr float kStep = 4, kGap = 2;
  constexpr int kMostSteps = 60;
  std::vector<ui::Rect> placed;
  for (size_t i = 0; i < lines.size() && i < sizes.size(); ++i) {
    FlowLine& f = lines[i];
    const Spot half{sizes[i].x / 2, sizes[i].y / 2};
    const auto box = [&] {
      return ui::Rect{f.tag_at.x - half.x, f.tag_at.y - half.y, f.tag_at.x + half.x, f.tag_at.y + half.y};
    };
    const auto covers = [&](const ui::Rect& r) {
      return std::any_of(placed.begin(), placed.end(), [&](const ui::Rect& o) {
        return r.x0 < o.x1 + kGap && o.x0 < r.x1 + kGap && r.y0 < o.y1 + kGap && o.y0 < r.y1 + kGap;
      });
    };
    if (f.points.size() >= 2) {
      const Spot s = f.points[f.points.size() - 2], e = f.points.back();
      const float len = std::hypot(e.x - s.x, e.y - s.y);
      if (len > 0) {
        const Spot back{(s.x - e.x) / len * kStep, (s.y - e.y) / len * kStep};
        for (int step = 0; step < kMostSteps && covers(box()); ++step) {
          f.tag_at.x += back.x;
          f.tag_at.y += back.y;
        }
      }
    }
    placed.push_back(box());
  }
}

namespace {

using w::u32;
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
ImVec2 operator-(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
ImVec2 operator*(ImVec2 a, float s) { return ImVec2(a.x * s, a.y * s); }

struct Box {
  ImVec2 c, half;
  ImVec2 min() const { return c - half; }
  ImVec2 max() const { return c + half; }
};

// Where a line from the box's centre towards `t` leaves the box.
ImVec2 border_point(const Box& b, ImVec2 t) {
  // Scales d by whichever of half/|d| is smaller per axis, the factor at which the line first
  // meets an edge. With half (86, 25) and d (172, 10): sx = 0.5 and sy = 2.5, so the point lies 86
  // right and 5 down of the centre. A near-zero component counts as infinite, so it never wins.
  ImVec2 d = t - b.c;
  if (std::hypot(d.x, d.y) < 0.001f) return b.c;
  float sx = std::fabs(d.x) <= 0.001f ? INFINITY : b.half.x / std::fabs(d.x);
  float sy = std::fabs(d.y) <= 0.001f ? INFINITY : b.half.y / std::fabs(d.y);
  return b.c + d * std::min(sx, sy);
}

void dashed(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col, float width, float dash, float gap) {
  ImVec2 d = b - a;
  float len = std::hypot(d.x, d.y);
  if (!(len > 0)) return;
  ImVec2 u = d * (1 / len);
  // A dash pattern is never longer than a few thousand pieces, however long the line.
  for (float s = 0; s < len && s < 20000; s += dash + gap) {
    dl->AddLine(a + u * s, a + u * std::min(s + dash, len), col, width);
  }
}

// A filled head at `b`, pointing away from `a`: 9 long and 9 wide at its base, no outline.
void arrow(ImDrawList* dl, ImVec2 a, ImVec2 b, Rgba colour) {
  ImVec2 d = b - a;
  const float len = std::hypot(d.x, d.y);
  // With a == b, u is zero and the triangle has no area, so nothing visible is drawn.
  const ImVec2 u = len > 0 ? d * (1 / len) : d, n(-u.y, u.x);
  dl->AddTriangleFilled(b, b - u * 9 + n * 4.5f, b - u * 9 - n * 4.5f, u32(colour));
}

Rgba flow_colour(cm::FlowKind k) {
  const ui::Palette& p = ui::palette();
  switch (k) {
    case cm::FlowKind::Internet:
      return p.info;
    case cm::FlowKind::Screen:
      return p.accent;
    // Every kind other than Internet and Screen is drawn in the warning colour, and flow_text
    // below names those kinds "pointer" in the same way.
    default:
      return p.warning;
  }
}

std::string_view flow_text(cm::FlowKind k) {
  switch (k) {
    case cm::FlowKind::Internet:
      return "internet";
    case cm::FlowKind::Screen:
      return "screen";
    default:
      return "pointer";
  }
}

// A tag's box: its text and 10 across, 4 down.
ImVec2 tag_size(std::string_view text) {
  ui::push_face(ui::Face::Small);
  const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  ui::pop_face();
  return ImVec2(ts.x + 10, ts.y + 4);
}

// A small framed label centred on `at`.
void tag(ImDrawList* dl, ImVec2 at, std::string_view text, Rgba colour) {
  const ImVec2 size = tag_size(text);
  ui::push_face(ui::Face::Small);
  ImVec2 a(at.x - size.x / 2, at.y - size.y / 2), b(at.x + size.x / 2, at.y + size.y / 2);
  dl->AddRectFilled(a, b, u32(ui::palette().surface), 4);
  dl->AddRect(a, b, u32(ui::palette().border), 4, 0, 1.0f);
  // The 5 and 2 insets are half of the 10 and 4 padding added by tag_size, so the text sits
  // centred in the frame.
  if (!text.empty()) dl->AddText(ImVec2(a.x + 5, a.y + 2), u32(colour), text.data(), text.data() + text.size());
  ui::pop_face();
  w::record_shape("tag", text, ui::Rect{a.x, a.y, b.x, b.y}, colour);
}

ImVec2 im(Spot p) { return ImVec2(p.x, p.y); }

// The flows between two computers: each a line beside the path with its head and its tag.
void draw_flow(ImDrawList* dl, const cm::Map& m, std::string_view a, std::string_view b,
               const std::vector<Segment>& path) {
  auto lines = flow_lines(m.flows, a, b, path);
  // Sizes are measured in the same order as `lines`, because keep_tags_apart pairs them by index.
  std::vector<Spot> sizes;
  for (const FlowLine& f : lines) {
    const ImVec2 size = tag_size(flow_text(f.kind));
    sizes.push_back({size.x, size.y});
  }
  keep_tags_apart(lines, sizes);
  for (const FlowLine& f : lines) {
    const Rgba colour = flow_colour(f.kind);
    for (size_t i = 0; i + 1 < f.points.size(); ++i) dl->AddLine(im(f.points[i]), im(f.points[i + 1]), u32(colour), 2);
    // The head goes on the last segment, which for every line ends where its flow arrives.
    arrow(dl, im(f.points[f.points.size() - 2]), im(f.points.back()), colour);
    tag(dl, im(f.tag_at), flow_text(f.kind), colour);
    w::record_shape("flow", f.from + ">" + f.to,
                    ui::Rect{f.points.front().x, f.points.front().y, f.points.back().x, f.points.back().y}, colour);
  }
}

}  // namespace

void link_test_panel(std::string_view name, const marrowvane_core::probe::LinkTest* test,
                     const marrowvane_core::rows::Link* link, std::string_view peer, uint64_t now_ms,
                     const ui::Sink& sink) {
  using marrowvane_core::probe::Stage;
  const ui::Palette& p = ui::palette();
  // Running means the stage is declared before done in Stage, so the check relies on that
  // declaration order.
  bool running = test && test->stage < Stage::done;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  w::semibold(fmt::format("Link to {}", name), p.text);
  ImGui::SameLine();
  if (running) {
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - 14));
    w::spinner();
  } else {
    std::string_view text = test ? "Test again" : "Test connection";
    ui::push_face(ui::Face::Small);
    float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x + 18;
    ui::pop_face();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
    // A click sends a TestLink request for this peer's id through the sink.
    if (w::button(text, true, false, link != nullptr)) sink(ipc::Request::TestLink{std::string(peer)});
    w::hover_text(link ? "Send data both ways as fast as the link will go, for about ten seconds"
                       : "It is not connected");
  }

  std::string status;
  // The direction found by the test wins over the live link's. A link whose `direct` is not set
  // yet reads as "Connecting…".
  if (test && test->direct) {
    status = *test->direct ? "Direct" : "Through a relay";
    if (test->via) status = fmt::format("{} · {}", status, *test->via);
  } else if (link) {
    status = !link->direct ? "Connecting…" : *link->direct ? "Direct" : "Through a relay";
  } else {
    status = "Not connected";
  }
  w::small_label(status, p.text_secondary);
  ImGui::Dummy(ImVec2(0, 4));
  if (!test) {
    w::hint("How fast and how steady the link is, each way. The test takes about ten seconds and fills the link while "
            "it runs.");
    // This early return pops the item spacing pushed above, so the pushes and pops stay balanced.
    ImGui::PopStyleVar();
    return;
  }

  struct Cell {
    std::string label;
    std::optional<std::string> value, detail;
    bool active;
  };
  const auto& lat = test->latency;
  // Each cell is marked active while the stage that fills it runs. Loss is filled during the
  // upload stage, together with the speed to the peer.
  Cell cells[5] = {
      {"Round trip", lat ? std::optional(ms_text(lat->median_ms)) : std::nullopt,
       lat ? std::optional(fmt::format("The middle of {} round trips; between {} and {}", lat->samples,
                                       ms_text(lat->min_ms), ms_text(lat->max_ms)))
           : std::nullopt,
       test->stage == Stage::latency},
      {"Jitter", lat ? std::optional(ms_text(lat->jitter_ms)) : std::nullopt,
       std::string("How much the round trip moves from one to the next"), test->stage == Stage::latency},
      {fmt::format("From {}", name), test->download ? std::optional(speed_text(test->download->bits_per_sec)) : std::nullopt,
       std::nullopt, test->stage == Stage::download},
      {fmt::format("To {}", name), test->upload ? std::optional(speed_text(test->upload->bits_per_sec)) : std::nullopt,
       std::nullopt, test->stage == Stage::upload},
      {"Packet loss", test->loss ? std::optional(fmt::format("{:.1f} %", *test->loss * 100)) : std::nullopt,
       fmt::format("Of what this computer sent to {}", name), test->stage == Stage::upload},
  };
  float width = ImGui::GetContentRegionAvail().x;
  // Each column is at least 104 wide with 14 between columns, from 1 to 5 columns. At a width of
  // 400: floor(414/118) = 3 columns, each (400 − 28)/3 = 124 wide.
  int columns = std::clamp(static_cast<int>(std::floor((width + 14) / 118)), 1, 5);
  float column = (width - 14 * (columns - 1)) / columns;
  ImGui::PushID(peer.data(), peer.data() + peer.size());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(14, 8));
  float x0 = ImGui::GetCursorPosX();
  for (int i = 0; i < 5; ++i) {
    // Cells that are not first in their row are placed at x0 + index × (column + 14); the first
    // cell of each row starts a new line.
    if (i % columns != 0) {
      ImGui::SameLine(x0 + (i % columns) * (column + 14));
    }
    const Cell& c = cells[i];
    std::string value;
    Rgba colour = p.text_secondary;
    bool strong = false;
    // With no value yet, a cell shows "…" while measuring and a muted "—" otherwise. A value while
    // still measuring gets a trailing "…". Only a finished value is strong and in the main text
    // colour.
    if (!c.value) {
      value = c.active ? "…" : "—";
      if (!c.active) colour = p.text_muted;
    } else if (c.active) {
      value = *c.value + "…";
    } else {
      value = *c.value;
      colour = p.text;
      strong = true;
    }
    ImGui::BeginGroup();
    // The zero-high dummy makes the group, and so the hover area, a full column wide.
    ImGui::Dummy(ImVec2(column, 0));
    w::caption_cell(c.label, value, colour, strong);
    ImGui::EndGroup();
    if (c.detail) w::hover_text(*c.detail);
  }
  ImGui::PopStyleVar();
  ImGui::PopID();

  ImGui::Dummy(ImVec2(0, 2));
  switch (test->stage) {
    case Stage::latency:
      w::small_label("Timing round trips…", p.text_secondary);
      break;
    case Stage::download:
      w::small_label(fmt::format("Measuring the speed from {}…", name), p.text_secondary);
      break;
    case Stage::upload:
      w::small_label(fmt::format("Measuring the speed to {}…", name), p.text_secondary);
      break;
    case Stage::done:
      w::small_label(fmt::format("Tested {}", w::ago(test->started_ms, now_ms)), p.text_muted);
      break;
    case Stage::failed:
      w::small_label(fmt::format("The test did not finish. {}", test->error ? *test->error : "It stopped part-way."),
                     p.danger);
      break;
  }
  if (test->direct && !*test->direct) {
    w::small_label(fmt::format("Through a relay the test moves {} each way at most. A relay is shared, and the speed "
                               "it gives is not the speed of either network.",
                               "8 MB"),
                   p.text_muted);
  }
  ImGui::PopStyleVar();
}

std::string node_name(const ipc::View& view, const cm::Node& node) {
  if (node.me) return node.name;
  // A computer that asks to pair and is not yet paired is named by the name in its request, or by
  // its short id when that trims to nothing, with its key added by with_key. Other computers get
  // their told-apart name.
  const auto asking = view.status.pair_requests.find(node.id);
  if (asking != view.status.pair_requests.end() && !view.config.paired.contains(node.id)) {
    const std::string_view name = marrowvane_core::utf8::trim(asking->second.first.name);
    return marrowvane_core::device::with_key(name.empty() ? marrowvane_core::identity::short_(node.id) : name, node.id);
  }
  return w::told_apart(view.rows, node.id, node.name, view.engine.local.name);
}

std::optional<Corner> map_view(MapState& state, const ipc::View& view, uint64_t now_ms, const ui::Sink& sink) {
  const ui::Palette& p = ui::palette();
  const auto& status = view.status;
  // The map is built from the view anew on every frame; only the selection and the panel's height
  // carry over in `state`.
  cm::Map m = cm::build(view.engine.local.id, status.paths, view.engine.known, view.config.paired);

  ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float L = origin.x, T = origin.y, R = L + std::max(avail.x, 1.0f), B = T + std::max(avail.y, 1.0f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(ImVec2(L, T), ImVec2(R, B), true);
  dl->AddRectFilled(ImVec2(L, T), ImVec2(R, B), u32(p.inset), 8);
  w::record_shape("page", "map", ui::Rect{L, T, R, B}, p.inset);

  // The computer in focus.
  std::optional<std::string> focus;
  // The chosen computer stays in focus only while it is connected or has a test. Otherwise the
  // first connected computer other than this one, in node order, is in focus; with none there is
  // no panel.
  if (state.selected && (status.connected.count(*state.selected) || status.link_tests.count(*state.selected))) {
    focus = state.selected;
  } else {
    for (const cm::Node& n : m.nodes) {
      if (!n.me && status.connected.count(n.id)) {
        focus = n.id;
        break;
      }
    }
  }

  float Rm = R, Bm = B;
  std::optional<ui::Rect> panel;
  bool side = false;
  if (focus) {
    // At 888 or wider the panel is a 272-wide column on the right and the map's right edge moves
    // in by 288. Otherwise the panel runs along the bottom with the height measured last frame,
    // 130 before any measure.
    if (R - L >= 888) {
      side = true;
      panel = ui::Rect{R - 284, T + 12, R - 12, B - 34};
      Rm = R - 288;
    } else {
      float h = state.panel_height > 0 ? state.panel_height : 130;
      panel = ui::Rect{L + 12, B - 34 - h, R - 12, B - 34};
      Bm = B - 8 - h;
    }
  }

  // Placement.
  ImVec2 C((L + Rm) / 2, (T + Bm) / 2 - 17);
  std::map<std::string, Box, std::less<>> boxes;
  size_t n = m.nodes.size();
  for (size_t i = 0; i < n; ++i) {
    ImVec2 c = C;
    if (n >= 2) {
      // The radii leave room for the node boxes (86 by 25 in half size) and never go below 86 and
      // 50. θ starts at −π/2 and y grows downwards, so the first node is at the top and the rest
      // follow clockwise: with 4 nodes they lie at the top, right, bottom and left.
      float rx = std::max((Rm - L) / 2 - 114, 86.0f), ry = std::max((Bm - T) / 2 - 83, 50.0f);
      double th = 2 * std::numbers::pi * double(i) / double(n) - std::numbers::pi / 2;
      c = ImVec2(C.x + rx * float(std::cos(th)), C.y + ry * float(std::sin(th)));
    }
    // Node ids and relay urls share this one map of boxes.
    boxes[m.nodes[i].id] = Box{c, ImVec2(86, 25)};
  }
  for (size_t j = 0; j < m.relays.size(); ++j) {
    // Relays lie on the centre's horizontal line, 192 apart and centred: two relays sit at C.x −
    // 96 and C.x + 96.
    float x = C.x + (float(j) - (float(m.relays.size()) - 1) / 2) * 192;
    boxes[m.relays[j].url] = Box{ImVec2(x, C.y), ImVec2(88, 21)};
  }
  auto box_of = [&](const std::string& id) -> const Box* {
    auto it = boxes.find(id);
    return it == boxes.end() ? nullptr : &it->second;
  };

  // Links.
  for (const cm::Link& link : m.links) {
    const Box *a = box_of(link.a), *b = box_of(link.b);
    // A link to anything with no box is skipped.
    if (!a || !b) continue;
    std::vector<ImVec2> pts;
    const Box* relay = link.relay ? box_of(*link.relay) : nullptr;
    // `direct == false` means reported as relayed; an unset `direct` is handled below as still
    // connecting. A relayed link whose relay has no box is drawn straight.
    if (link.direct == false && relay) {
      pts = {border_point(*a, relay->c), border_point(*relay, a->c), border_point(*relay, b->c),
             border_point(*b, relay->c)};
    } else {
      pts = {border_point(*a, b->c), border_point(*b, a->c)};
    }
    Rgba colour;
    std::string label;
    if (link.direct == false) {
      colour = p.warning;
      label = link.rtt_ms ? fmt::format("relay · {} ms", *link.rtt_ms) : "relay";
      for (size_t i = 0; i + 1 < pts.size(); ++i) dashed(dl, pts[i], pts[i + 1], u32(colour), 1.5f, 6, 5);
    } else if (!link.direct) {
      colour = p.text_secondary;
      label = "connecting…";
      dl->AddLine(pts[0], pts[1], u32(colour), 1.5f);
    } else {
      colour = p.success;
      label = link.rtt_ms ? fmt::format("{} ms", *link.rtt_ms) : "direct";
      dl->AddLine(pts[0], pts[1], u32(colour), 1.5f);
    }
    // Through a relay the path is two segments, to the relay and from it.
    std::vector<Segment> path;
    // Points are paired two at a time, so 4 points make two segments (to the relay and from it)
    // and 2 points make one.
    for (size_t i = 0; i + 1 < pts.size(); i += 2)
      path.push_back({Spot{pts[i].x, pts[i].y}, Spot{pts[i + 1].x, pts[i + 1].y}});
    const ImVec2 size = tag_size(label);
    // The number of flows on this link, so that the label is pushed clear of them.
    const size_t flows = flow_lines(m.flows, link.a, link.b, path).size();
    tag(dl, im(link_label_at(path.front(), Spot{size.x, size.y}, flows)), label, colour);
    draw_flow(dl, m, link.a, link.b, path);
  }

  // Flows between computers no reported link joins.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const cm::Flow& f : m.flows) {
    // A flow is keyed by its sorted endpoints, so flows in both directions between two computers
    // are drawn once, together.
    auto pair = std::minmax(f.from, f.to);
    std::pair<std::string, std::string> key(pair.first, pair.second);
    bool linked = std::any_of(m.links.begin(), m.links.end(),
                              [&](const cm::Link& l) { return l.a == key.first && l.b == key.second; });
    if (linked || std::find(listed.begin(), listed.end(), key) != listed.end()) continue;
    listed.push_back(key);
    const Box *a = box_of(key.first), *b = box_of(key.second);
    if (!a || !b) continue;
    const ImVec2 from = border_point(*a, b->c), to = border_point(*b, a->c);
    draw_flow(dl, m, key.first, key.second, {{Spot{from.x, from.y}, Spot{to.x, to.y}}});
  }

  // Relays.
  for (const cm::Relay& r : m.relays) {
    // Every relay got a box in the placement loop, so this lookup finds it.
    const Box& b = boxes[r.url];
    ImVec2 a = b.min(), z = b.max();
    dl->AddRectFilled(a, z, u32(p.panel), 6);
    for (auto [s, e] : {std::pair{a, ImVec2(z.x, a.y)}, {ImVec2(z.x, a.y), z}, {z, ImVec2(a.x, z.y)}, {ImVec2(a.x, z.y), a}}) {
      dashed(dl, s, e, u32(p.warning), 1, 4, 3);
    }
    ui::push_face(ui::Face::Section);
    dl->AddText(ImVec2(a.x + 10, a.y + 7), u32(p.warning), "RELAY");
    ui::pop_face();
    ui::push_face(ui::Face::Small);
    float h = ImGui::GetTextLineHeight();
    dl->AddText(ImVec2(a.x + 10, z.y - 7 - h), u32(p.text_secondary), r.label.data(), r.label.data() + r.label.size());
    ui::pop_face();
    w::record_shape("relay", r.label, ui::Rect{a.x, a.y, z.x, z.y}, p.panel);
  }

  // Computers.
  for (const cm::Node& node : m.nodes) {
    const Box& b = boxes[node.id];
    ImVec2 a = b.min(), z = b.max();
    // Only other computers that are connected get an invisible button. Its id is prefixed with the
    // node's id, so buttons stay distinct from each other.
    if (!node.me && status.connected.count(node.id)) {
      ImGui::SetCursorScreenPos(a);
      std::string id = "map-node" + node.id;
      ImGui::PushID(id.data(), id.data() + id.size());
      if (ImGui::InvisibleButton("##node", ImVec2(z.x - a.x, z.y - a.y))) state.selected = node.id;
      ImGui::PopID();
      if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImGui::SetTooltip("%s", "Test the connection to it");
      }
    }
    bool strong_border = node.me || (focus && *focus == node.id);
    Rgba border = strong_border ? p.accent : node.linked ? p.border_strong : p.border;
    dl->AddRectFilled(a, z, u32(p.surface), 6);
    dl->AddRect(a, z, u32(border), 6, 0, strong_border ? 1.5f : 1.0f);
    Rgba dot = node.me ? p.accent : node.linked ? p.success : p.text_muted;
    dl->AddCircleFilled(ImVec2(a.x + 14, a.y + 17), 4, u32(dot));
    ui::push_face(ui::Face::Semibold);
    Rgba name_colour = node.me || node.linked ? p.text : p.text_secondary;
    // Text is clipped 6 short of the box's right edge, so a long name is cut off rather than drawn
    // over the frame.
    ImVec4 clip(a.x, a.y, z.x - 6, z.y);
    const std::string name = node_name(view, node);
    dl->AddText(nullptr, 0, ImVec2(a.x + 26, a.y + 9), u32(name_colour), name.data(), name.data() + name.size(), 0,
                &clip);
    ui::pop_face();
    std::vector<std::string_view> parts;
    if (!node.platform.empty()) parts.push_back(node.platform);
    if (node.me) {
      parts.push_back("this computer");
    } else if (!node.linked) {
      parts.push_back("not connected");
    } else if (!node.reported) {
      parts.push_back("says nothing about its links");
    }
    std::string second = fmt::format("{}", fmt::join(parts, " · "));
    ui::push_face(ui::Face::Small);
    float h = ImGui::GetTextLineHeight();
    dl->AddText(nullptr, 0, ImVec2(a.x + 26, z.y - 9 - h), u32(p.text_secondary), second.data(),
                second.data() + second.size(), 0, &clip);
    ui::pop_face();
    w::record_shape("node", name, ui::Rect{a.x, a.y, z.x, z.y}, border);
    w::record_shape("node-line", second, ui::Rect{a.x + 26, z.y - 9 - h, z.x, z.y - 9}, p.text_secondary);
  }
  // Only this computer is on the map, so a note is drawn below the centre.
  if (n == 1) {
    std::string_view note = "No other computer yet. Pair one and it appears here, with the link between you.";
    ui::push_face(ui::Face::Small);
    ImVec2 ts = ImGui::CalcTextSize(note.data(), note.data() + note.size());
    ImVec2 at((L + R) / 2 - ts.x / 2, (T + B) / 2 + 50);
    dl->AddText(at, u32(p.text_muted), note.data(), note.data() + note.size());
    ui::pop_face();
    w::record_shape("hint", note, ui::Rect{at.x, at.y, at.x + ts.x, at.y + ts.y}, p.text_muted);
  }

  // Legend.
  {
    float x = L + 14, y = B - 16;
    ui::push_face(ui::Face::Small);
    // Entries run left to right along the bottom: a 20-wide sample, a 6 gap, the text, then 18
    // before the next entry.
    auto entry = [&](std::string_view text, auto&& sample) {
      sample(ImVec2(x, y), ImVec2(x + 20, y));
      x += 26;
      ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size());
      dl->AddText(ImVec2(x, y - ts.y / 2), u32(p.text_secondary), text.data(), text.data() + text.size());
      w::record_shape("legend", text, ui::Rect{x - 26, y - ts.y / 2, x + ts.x, y + ts.y / 2}, p.text_secondary);
      x += ts.x + 18;
    };
    entry("direct link", [&](ImVec2 a, ImVec2 b) { dl->AddLine(a, b, u32(p.success), 1.5f); });
    entry("through a relay", [&](ImVec2 a, ImVec2 b) { dashed(dl, a, b, u32(p.warning), 1.5f, 5, 4); });
    const auto arrow_swatch = [&](Rgba colour) {
      // The swatch keeps `dl` by reference and the colour by value. It is called only inside
      // `entry`, while `dl` is alive.
      return [&dl, colour](ImVec2 a, ImVec2 b) {
        dl->AddLine(a, b, u32(colour), 2);
        arrow(dl, a, b, colour);
      };
    };
    entry("internet traffic", arrow_swatch(p.info));
    entry("screen", arrow_swatch(p.accent));
    entry("pointer and keyboard", arrow_swatch(p.warning));
    ui::pop_face();
  }

  // The panel.
  if (panel && focus) {
    const cm::Node* node = nullptr;
    for (const cm::Node& nd : m.nodes) {
      if (nd.id == *focus) node = &nd;
    }
    auto test_it = status.link_tests.find(*focus);
    auto link_it = status.connected.find(*focus);
    ImVec2 a(panel->x0, panel->y0), z(panel->x1, panel->y1);
    ImGui::SetCursorScreenPos(a);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 12));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(p.surface.r / 255.f, p.surface.g / 255.f, p.surface.b / 255.f, 1));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(p.border.r / 255.f, p.border.g / 255.f, p.border.b / 255.f, 1));
    // The shadow goes on the page's draw list before the child window opens, so it lies under the
    // panel, 1 lower.
    dl->AddRectFilled(ImVec2(a.x, a.y + 1), ImVec2(z.x, z.y + 1), IM_COL32(0, 0, 0, ui::is_light() ? 14 : 40), 8);
    ImGui::BeginChild("link-panel", ImVec2(z.x - a.x, z.y - a.y), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::BeginGroup();
    const std::string focus_name = node ? node_name(view, *node) : std::string("that computer");
    link_test_panel(focus_name,
                    test_it == status.link_tests.end() ? nullptr : &test_it->second,
                    link_it == status.connected.end() ? nullptr : &link_it->second, *focus, now_ms, sink);
    ImGui::EndGroup();
    // The content height plus the child's 12 padding at top and bottom. A bottom panel takes this
    // as its height on the next frame, so its height follows its content one frame late.
    float used = ImGui::GetItemRectSize().y + 24;
    ImGui::EndChild();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    w::record_shape("panel", side ? "side" : "bottom", *panel, p.surface);
    if (!side && std::fabs(used - state.panel_height) > 0.5f) state.panel_height = used;
  }

  // The outer border is drawn after everything else, so it lies on top of what reaches the page's
  // edge.
  dl->AddRect(ImVec2(L, T), ImVec2(R, B), u32(p.border), 8);

  // The corner choice: back to the layout, or stay on the map.
  std::optional<Corner> picked;
  ImGui::SetCursorScreenPos(ImVec2(L + 10, T + 10));
  if (w::button("Layout", true)) picked = Corner::Layout;
  w::same_line();
  // The Map button's result is ignored, so clicking it keeps the map and returns nothing.
  w::button("Map", true, true);
  dl->PopClipRect();
  // The layout resumes at the page's bottom-left corner.
  ImGui::SetCursorScreenPos(ImVec2(L, B));
  return picked;
}

}  // namespace marrowvane::map
