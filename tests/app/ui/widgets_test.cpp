#include "app/ui/widgets.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <vector>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

using namespace widgets;

TEST(Widgets, AgoAndCapitalize) {
  struct Case {
    uint64_t back;
    const char* text;
  } cases[] = {{89'999, "just now"},          {90'000, "1 minute ago"},    {5'399'999, "89 minutes ago"},
               {5'400'000, "1 hour ago"},     {172'799'999, "47 hours ago"}, {172'800'000, "2 days ago"}};
  uint64_t now = 1'000'000'000'000;
  for (const auto& c : cases) EXPECT_EQ(ago(now - c.back, now), c.text) << c.back;
  EXPECT_EQ(ago(now + 5, now), "just now");
  EXPECT_EQ(capitalize("ßtraße"), "SStraße");
  EXPECT_EQ(capitalize("élan"), "Élan");
  EXPECT_EQ(capitalize(""), "");
}

// Names that look the same carry their key, and so do they when a row is renamed, added or
// removed between two calls, or this computer's name changes: the keys follow the rows.
TEST(Widgets, ToldApartFollowsTheRows) {
  auto row = [](std::string id, std::string name) {
    marrowvane_core::rows::Row r;
    r.id = std::move(id);
    r.name = std::move(name);
    return r;
  };
  auto keyed = [](std::string_view name, std::string_view id) {
    return std::string(name) + " · key " + std::string(marrowvane_core::identity::short_(id));
  };
  std::vector<marrowvane_core::rows::Row> rows{row("a", "Office"), row("b", "Den"), row("c", "Attic")};
  EXPECT_EQ(told_apart(rows, "a", "Office", "Studio"), "Office");
  EXPECT_EQ(told_apart(rows, "b", "Den", "Studio"), "Den");

  rows[2].name = "0ffice";  // renamed in place into a look-alike
  EXPECT_EQ(told_apart(rows, "a", "Office", "Studio"), keyed("Office", "a"));
  EXPECT_EQ(told_apart(rows, "c", "0ffice", "Studio"), keyed("0ffice", "c"));
  EXPECT_EQ(told_apart(rows, "b", "Den", "Studio"), "Den");

  rows.erase(rows.begin());  // the look-alike goes
  EXPECT_EQ(told_apart(rows, "c", "0ffice", "Studio"), "0ffice");
  rows.push_back(row("d", "D\u0435n"));  // a Cyrillic e
  EXPECT_EQ(told_apart(rows, "b", "Den", "Studio"), keyed("Den", "b"));
  EXPECT_EQ(told_apart(rows, "d", "D\u0435n", "Studio"), keyed("D\u0435n", "d"));

  // This computer's name, and a name no row has.
  EXPECT_EQ(told_apart(rows, "c", "0ffice", "OFFICE"), keyed("0ffice", "c"));
  EXPECT_EQ(told_apart(rows, "c", "0ffice", "Studio"), "0ffice");
  EXPECT_EQ(told_apart(rows, "x", "Attic", "Studio"), "Attic");
  EXPECT_EQ(told_apart(rows, "x", "DEN", "Studio"), keyed("DEN", "x"));
  // Blank names look like nothing, not like each other.
  rows.push_back(row("e", "\u200b"));
  EXPECT_EQ(told_apart(rows, "f", " ", "\u200b"), " ");
}

TEST(Widgets, LinkLineAndDetails) {
  marrowvane_core::rows::Row r;
  r.link = marrowvane_core::rows::Link{};
  EXPECT_FALSE(link_line(r, 0));  // a link but not online, never seen
  r.online = true;
  r.link->direct = false;
  r.link->rtt_ms = 42;
  auto l = link_line(r, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first, "via relay, 42 ms");
  EXPECT_EQ(l->second, palette().warning);
  r.link->direct.reset();
  r.link->rtt_ms.reset();
  EXPECT_EQ(link_line(r, 0)->first, "connecting");

  marrowvane_core::rows::Row d;
  d.info = marrowvane_core::device::DeviceInfo{};
  d.os_label = "Linux";
  EXPECT_EQ(row_details(d, d.name), (std::vector<std::string>{"Linux", "keyboard and trackpad"}));
  d.info->monitors.resize(2);
  EXPECT_EQ(row_details(d, d.name)[1], "2 monitors");
  d.pending = marrowvane_core::rows::Pending::Request;
  d.words = "apple brick cloud dune";
  EXPECT_EQ(row_details(d, d.name), (std::vector<std::string>{"Waiting for them to allow…", "they should see apple brick cloud dune"}));
  marrowvane_core::rows::Row n;
  n.nearby = true;
  n.trust = marrowvane_core::rows::Trust::ByHand;
  EXPECT_EQ(row_details(n, n.name), (std::vector<std::string>{"Connecting…"}));
}

// An accent button is lighter under the pointer and darker while pressed, in both looks, with
// its border the same colour as its face.
TEST(Widgets, AnAccentButtonDarkensWhilePressed) {
  struct Case {
    bool light;
    Rgba rest, hovered, pressed;
  } cases[] = {{true, {59, 91, 219, 255}, {83, 111, 223, 255}, {51, 78, 188, 255}},
               {false, {92, 124, 250, 255}, {112, 140, 251, 255}, {79, 107, 215, 255}}};
  for (const auto& c : cases) {
    set_theme(c.light ? 1 : 2, false);
    Headless h;
    auto draw = [] { button("Continue", false, true); };
    h.frame(draw);
    const Item at_rest = *h.trace().find("Continue", "button");
    EXPECT_EQ(at_rest.colour, c.rest);
    h.move(at_rest.rect.cx(), at_rest.rect.cy());
    h.frame(draw);
    EXPECT_EQ(h.trace().find("Continue", "button")->colour, c.hovered);
    ImGui::GetIO().MouseDown[0] = true;
    h.frame(draw);
    EXPECT_EQ(h.trace().find("Continue", "button")->colour, c.pressed) << (c.light ? "light" : "dark");
    ImGui::GetIO().MouseDown[0] = false;
    h.frame(draw);
  }
  set_theme(0, false);
}

TEST(Widgets, TraceRecordsWhatIsDrawnAndClicks) {
  Headless h;
  int clicks = 0;
  bool on = false;
  auto draw = [&] {
    label("100% ##not-an-id %s", palette().text);
    if (button("Forget")) ++clicks;
    hover_text("Forget this computer");
    button("Greyed", false, false, false);
    toggle("sharing", on);
    chip("Online", palette().success, false);
  };
  h.frame(draw);
  const Trace& t = h.trace();
  const Item* text = t.find("100% ##not-an-id %s", "label");
  ASSERT_TRUE(text);
  EXPECT_GT(text->rect.width(), 50);  // the whole text, "##" and "%s" included, is drawn
  const Item* forget = t.find("Forget", "button");
  ASSERT_TRUE(forget);
  EXPECT_EQ(forget->hover, "Forget this computer");
  EXPECT_GE(forget->rect.height(), 24);
  EXPECT_FALSE(t.find("Greyed")->enabled);
  EXPECT_EQ(t.find("Online")->colour, palette().success);

  h.click(*forget, draw);
  EXPECT_EQ(clicks, 1);
  h.click(*t.find("Greyed"), draw);
  EXPECT_EQ(clicks, 1);
  h.click(*t.find("sharing", "toggle"), draw);
  EXPECT_TRUE(on);
  EXPECT_EQ(h.trace().find("sharing", "toggle")->colour, palette().accent);
}

// What a drawing call added to the window's draw list, its places taken from where it began
// (whole pixels, so that the toolkit's rounding of text places falls alike), and its item's height.
struct Drawn {
  std::vector<ImDrawVert> vertices;
  float height = 0;
};
Drawn drawn_at(ImVec2 at, const std::function<void()>& draw) {
  ImGui::SetCursorScreenPos(at);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const int from = dl->VtxBuffer.Size;
  draw();
  Drawn out;
  out.height = ImGui::GetItemRectSize().y;
  for (int i = from; i < dl->VtxBuffer.Size; ++i) {
    ImDrawVert v = dl->VtxBuffer[i];
    v.pos = ImVec2(v.pos.x - at.x, v.pos.y - at.y);
    out.vertices.push_back(v);
  }
  return out;
}
bool same(const Drawn& a, const Drawn& b) {
  if (a.height != b.height || a.vertices.size() != b.vertices.size()) return false;
  for (size_t i = 0; i < a.vertices.size(); ++i) {
    const ImDrawVert &x = a.vertices[i], &y = b.vertices[i];
    if (x.pos.x != y.pos.x || x.pos.y != y.pos.y || x.uv.x != y.uv.x || x.uv.y != y.uv.y || x.col != y.col) return false;
  }
  return true;
}

// A label is drawn glyph for glyph as the toolkit draws the text wrapped at the same edge: on one
// line where it fits, broken where it does not, whether the caller gave its width or not and
// whether the window's edge or the caller's wrap position bounds it; the wrap position is left
// as it was.
TEST(Widgets, LabelsWrapExactlyAsTheToolkitWraps) {
  Headless h(900, 700);
  const Rgba colour = palette().text_secondary;
  const char* texts[] = {"Linux", "direct, 12 ms", " · ", "A longer line of words, to wrap somewhere in it",
                         "two\nlines of it"};
  // The room left for the text beside its one-line width.
  const float rooms[] = {40, 4, 1.2f, 0.5f, 0, -1, -30};
  int wrapped = 0, cases = 0;
  h.frame([&] {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float edge = window->WorkRect.Max.x;
    auto toolkit = [&](std::string_view text, float wrap_pos) {
      push_face(Face::Small);
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour.r / 255.f, colour.g / 255.f, colour.b / 255.f, 1));
      ImGui::PushTextWrapPos(wrap_pos);
      ImGui::TextUnformatted(text.data(), text.data() + text.size());
      ImGui::PopTextWrapPos();
      ImGui::PopStyleColor();
      pop_face();
    };
    for (const char* text : texts) {
      push_face(Face::Small);
      const float width = ImGui::CalcTextSize(text).x;
      const float line = ImGui::GetTextLineHeight();
      pop_face();
      for (float room : rooms) {
        ++cases;
        // The text starts where the window's edge leaves it that room.
        const ImVec2 at(std::floor(edge - width - room), 20);
        const ImVec2 apart(at.x, 320);
        const Drawn expected = drawn_at(apart, [&] { toolkit(text, 0.0f); });
        if (expected.height > line * 1.5f && std::string_view(text).find('\n') == std::string_view::npos) ++wrapped;
        const Drawn measured_here = drawn_at(at, [&] { small_label(text, colour); });
        EXPECT_TRUE(same(measured_here, expected)) << text << " with " << room;
        const Drawn measured_before = drawn_at(at, [&] { small_label(text, colour, width); });
        EXPECT_TRUE(same(measured_before, expected)) << text << " with " << room << ", its width given";
        EXPECT_LT(window->DC.TextWrapPos, 0);
        // A wrap position of the caller's, in the window's own coordinates, bounds it the same.
        const float caller = at.x + width + room - window->Pos.x;
        const Drawn expected_at_callers = drawn_at(apart, [&] { toolkit(text, caller); });
        ImGui::PushTextWrapPos(caller);
        const Drawn at_callers = drawn_at(at, [&] { small_label(text, colour); });
        EXPECT_EQ(window->DC.TextWrapPos, caller);
        ImGui::PopTextWrapPos();
        EXPECT_TRUE(same(at_callers, expected_at_callers)) << text << " with " << room << " at the caller's edge";
      }
    }
  });
  // The table holds texts that wrap and texts that do not.
  EXPECT_GT(wrapped, 3);
  EXPECT_LT(wrapped, cases / 2);
}

TEST(Widgets, ThemeFollowsAppearance) {
  Headless h;
  set_theme(1);
  EXPECT_TRUE(is_light());
  EXPECT_EQ(palette().surface, (Rgba{255, 255, 255, 255}));
  set_theme(0, false);
  EXPECT_FALSE(is_light());
  set_theme(0, true);
  EXPECT_TRUE(is_light());
  set_theme(2, true);
  EXPECT_FALSE(is_light());
  EXPECT_EQ(mix(kDarkPalette.inset, kDarkPalette.accent, 0.34f), (Rgba{40, 52, 98, 255}));
  EXPECT_EQ(mix(kLightPalette.inset, kLightPalette.accent, 0.34f), (Rgba{174, 186, 234, 255}));
}

}  // namespace
}  // namespace marrowvane::ui
