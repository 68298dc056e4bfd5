/*
 * Tests the window's pages drawn headless: the connection history page, the map page and the
 * geometry of its links and flows, the link-test panel and the report form. Page tests set
 * app.page on a MainWindow, draw a frame and look items up in the trace by text and kind; the
 * map's placement functions and text formatters are also called directly with hand-made segments
 * and values. Panel and Report draw one view function alone in a bare Headless and collect the
 * Requests it sends in their own vector, so a click's effect is read from sent rather than from a
 * core.
 */
#include "app/ui/views/pages.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>

#include "app/scripted_core.h"
#include "app/ui/main_window.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

namespace history = marrowvane_core::history;
using marrowvane_core::probe::LinkTest;
using marrowvane_core::probe::Stage;

using marrowvane_test::MainWindow;

// A session lasting one minute from started, closed from this side, from a Linux computer.
history::Session session(std::string peer, std::string name, uint64_t started) {
  history::Session s;
  s.peer = std::move(peer);
  s.name = std::move(name);
  s.os = "Linux";
  s.started = started;
  s.ended = started + 60'000;
  s.ended_as = history::Ending::WeClosed;
  return s;
}

// Each call installs a newly made Log, which the history cache test relies on to count as a new
// log.
void set_history(ipc::View& v, std::vector<history::Session> sessions) {
  auto log = std::make_shared<history::Log>();
  log->sessions = std::move(sessions);
  v.status.connection_history = ipc::Shared<history::Log>(std::shared_ptr<const history::Log>(log));
}

// With no sessions there is no Clear button; both the back button and Escape go to Settings and
// send nothing. Escape is pressed with draw alone, which does not call send_slots.
TEST(HistoryPage, EmptyHistoryHasNoClearAndBothWaysBackReachSettings) {
  MainWindow page;
  page.app.page = Page::Connections;
  page.frame();
  EXPECT_TRUE(page.h.trace().find("No connections yet. Each one this computer has with another is listed here: when, "
                                  "how, what it was used for and how it ended."));
  EXPECT_FALSE(page.h.trace().find("Clear"));
  EXPECT_TRUE(page.h.trace().find("CONNECTION HISTORY", "section"));
  page.click("‹  Settings");
  EXPECT_EQ(page.app.page, Page::Settings);
  page.app.page = Page::Connections;
  page.h.escape(page.draw);
  EXPECT_EQ(page.app.page, Page::Settings);
  EXPECT_TRUE(page.core.requests().empty());
}

// Alpha's two sessions and Beta's one give three name items; Beta's, the newest, comes first, and
// one separator stands between the two computers' groups.
TEST(HistoryPage, GroupsPerComputerAndClearSendsOnce) {
  MainWindow page;
  uint64_t now = 1'800'000'000'000;
  // Oldest first, as the log keeps them; the page shows the newest first.
  set_history(page.core.edit(), {session("peer-a", "Alpha", now - 9'000'000), session("peer-a", "Alpha", now - 8'000'000),
                                 session("peer-b", "Beta", now - 3'600'000)});
  page.app.now_ms = now;
  page.app.page = Page::Connections;
  page.frame();
  const Trace& t = page.h.trace();
  std::vector<const Item*> names;
  size_t separators = 0;
  for (const Item& i : t.items()) {
    if (i.text == "Alpha" || i.text == "Beta") names.push_back(&i);
    if (i.kind == "separator") ++separators;
  }
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0]->text, "Beta");
  EXPECT_EQ(separators, 1u) << "two computers, one line between them";
  // The line runs across the card's body, inside its margins of 16.
  const Item* line = t.find("", "separator");
  const Item* card = t.find("Connection history", "card");
  ASSERT_TRUE(line && card);
  EXPECT_FLOAT_EQ(line->rect.x0, card->rect.x0 + 16);
  EXPECT_FLOAT_EQ(line->rect.x1, card->rect.x1 - 16);
  // Clear sends one ClearConnectionHistory and leaves the page open.
  page.click("Clear");
  ASSERT_EQ(page.core.requests().size(), 1u);
  EXPECT_EQ(page.core.requests()[0], ipc::Request(ipc::Request::ClearConnectionHistory{}));
  EXPECT_EQ(page.app.page, Page::Connections);
}

// Each entry is two rows as high as a control (24), 2 apart, its texts centred on them; the
// next entry follows after the usual spacing (6).
TEST(HistoryPage, EntriesAreTwoRowsOfAControlsHeight) {
  MainWindow page;
  uint64_t now = 1'800'000'000'000;
  set_history(page.core.edit(), {session("peer-a", "Alpha", now - 9'000'000), session("peer-a", "Alpha", now - 8'000'000)});
  page.app.now_ms = now;
  page.app.page = Page::Connections;
  page.frame();
  std::vector<Item> names, dots;
  for (const Item& i : page.h.trace().items()) {
    if (i.text == "Alpha") names.push_back(i);
    if (i.kind == "dot") dots.push_back(i);
  }
  ASSERT_EQ(names.size(), 2u);
  // From one entry's name to the next: 24 + 2 + 24 + 6 = 56.
  EXPECT_FLOAT_EQ(names[1].rect.y0 - names[0].rect.y0, 24 + 2 + 24 + 6);
  // The name's dot, on the first row, and the dot of the second row.
  ASSERT_GE(dots.size(), 2u);
  EXPECT_NEAR(dots[0].rect.cy(), names[0].rect.cy(), 1.0) << "the small texts are centred beside the taller name";
  const Item* second_row = nullptr;
  // The second row's dot is the one lying between the first name's bottom and the second name's
  // top.
  for (const Item& d : dots)
    if (d.rect.y0 > names[0].rect.y1 && d.rect.y0 < names[1].rect.y0) second_row = &d;
  ASSERT_TRUE(second_row);
  EXPECT_NEAR(second_row->rect.cy() - names[0].rect.cy(), 24 + 2, 1.0);
}

// The column is at most 660 wide and centred inside the window's margins of 6: at 900 the inner
// 888 leaves (888 − 660) / 2 = 114 on each side; at 901, 229 / 2 = 114.5 rounds down to 114; at
// 500 the card fills 500 − 12 = 488 from 6.
TEST(HistoryPage, ColumnCentresAtMost660PointsRoundingDown) {
  struct Case {
    float width;
    float left;
    float card_width;
  } cases[] = {{900, 6 + 114, 660}, {901, 6 + 114, 660}, {500, 6, 488}};
  for (const auto& c : cases) {
    MainWindow page(c.width);
    page.app.page = Page::Connections;
    page.frame();
    const Item* card = page.h.trace().find("Connection history", "card");
    ASSERT_TRUE(card);
    EXPECT_FLOAT_EQ(card->rect.x0, c.left) << c.width;
    EXPECT_FLOAT_EQ(card->rect.width(), c.card_width) << c.width;
  }
}

// now is cut to a whole minute, so now + 59,999 is still in the same minute and the cache hands
// back the same line object with the same when text. Replacing the log empties the lines at once,
// without waiting for the next minute.
TEST(HistoryPage, CacheRemakesLinesOnlyForANewLogOrMinute) {
  ipc::View v = ipc::View::start();
  uint64_t now = 1'800'000'000'000 - 1'800'000'000'000 % 60'000;
  set_history(v, {session("peer-a", "Alpha", now - 30'000)});
  HistoryCache cache;
  const auto* first = &cache.lines(v, now).front();
  std::string when = first->when;
  EXPECT_EQ(&cache.lines(v, now + 59'999).front(), first);
  EXPECT_EQ(cache.lines(v, now + 59'999).front().when, when);
  set_history(v, {});
  EXPECT_TRUE(cache.lines(v, now + 59'999).empty()) << "a new log is read at once";
}

// Below 10 ms one decimal is shown, so 9.96 rounds to "10.0 ms"; from 10 ms whole numbers are
// shown. Speeds change unit at 1,000,000 bit/s: 999,999 reads "1000 kbit/s" while 1,000,000 reads
// "1.0 Mbit/s".
TEST(MapTexts, MillisecondsAndSpeeds) {
  struct Ms {
    double in;
    const char* out;
  } ms[] = {{4.3, "4.3 ms"}, {9.96, "10.0 ms"}, {10.4, "10 ms"}, {27, "27 ms"}, {0, "0.0 ms"}};
  for (const auto& c : ms) EXPECT_EQ(map::ms_text(c.in), c.out) << c.in;
  struct Speed {
    double in;
    const char* out;
  } speeds[] = {{840'000, "840 kbit/s"}, {999'999, "1000 kbit/s"}, {1'000'000, "1.0 Mbit/s"},
                {9'400'000, "9.4 Mbit/s"}, {1'200'000'000, "1.2 Gbit/s"}, {0, "0.0 kbit/s"}};
  for (const auto& c : speeds) EXPECT_EQ(map::speed_text(c.in), c.out) << c.in;
  // Nonsense from a broken core is shown, not trusted.
  EXPECT_FALSE(map::ms_text(std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_FALSE(map::speed_text(std::numeric_limits<double>::infinity()).empty());
}

// One link from this computer (me-id, "Desk") to the paired peer-b ("Beta"), with direct and rtt
// as given; either may be unknown.
ipc::View two_computers(std::optional<bool> direct, std::optional<uint32_t> rtt) {
  ipc::View v = ipc::View::start();
  v.engine.local.id = "me-id";
  v.engine.local.name = "Desk";
  v.engine.known["me-id"] = v.engine.local;
  marrowvane_core::config::Paired paired;
  paired.name = "Beta";
  v.config.paired["peer-b"] = paired;
  v.status.paths["me-id"].links.push_back(marrowvane_core::protocol::PathLink{"peer-b", direct, rtt});
  return v;
}

// The two computers with this one's internet, watching and driving all running to the other.
ipc::View three_flows() {
  // All three flows share the single direct link with its 12 ms round trip.
  auto v = two_computers(true, 12);
  auto& own = v.status.paths["me-id"];
  own.internet_via = "peer-b";
  own.watching = "peer-b";
  own.driving = "peer-b";
  return v;
}

// Alone, this computer's node is centred across the map area and 17 above its middle, in the
// accent colour, with the hint, all five legend entries and no panel; the Layout button leaves for
// the layout page.
TEST(MapPage, AloneInTheMiddleWithTheNoteAndLegend) {
  MainWindow page;
  page.app.page = Page::Map;
  page.core.edit().engine.local.id = "me-id";
  page.core.edit().engine.local.name = "Desk";
  page.core.edit().engine.known["me-id"] = page.core.edit().engine.local;
  page.frame();
  const Trace& t = page.h.trace();
  const Item* me = t.find("Desk", "node");
  const Item* area = t.find("map", "page");
  ASSERT_TRUE(me && area);
  EXPECT_NEAR(me->rect.cx(), area->rect.cx(), 0.5);
  EXPECT_NEAR(me->rect.cy(), area->rect.cy() - 17, 0.5);
  EXPECT_EQ(me->colour, palette().accent);
  EXPECT_TRUE(t.find("No other computer yet. Pair one and it appears here, with the link between you.", "hint"));
  for (const char* legend : {"direct link", "through a relay", "internet traffic", "screen", "pointer and keyboard"}) {
    EXPECT_TRUE(t.find(legend, "legend")) << legend;
  }
  EXPECT_FALSE(t.find("side", "panel"));
  EXPECT_FALSE(t.find("bottom", "panel"));
  page.click("Layout");
  EXPECT_EQ(page.app.page, Page::Layout);
}

// Label and colour follow the link: a known round trip is shown, a relay is prefixed and
// warning-coloured, and an unknown direct flag reads "connecting…" even with a round trip. In
// every case this computer's node is above the other's.
TEST(MapPage, LinkLabelsFollowHowTheyRun) {
  struct Case {
    std::optional<bool> direct;
    std::optional<uint32_t> rtt;
    const char* label;
    Rgba colour;
  } cases[] = {{true, 12, "12 ms", palette().success},
               {true, std::nullopt, "direct", palette().success},
               {std::nullopt, 12, "connecting…", palette().text_secondary},
               {false, std::nullopt, "relay", palette().warning},
               {false, 40, "relay · 40 ms", palette().warning}};
  for (const auto& c : cases) {
    MainWindow page;
    page.app.page = Page::Map;
    page.core.show(two_computers(c.direct, c.rtt));
    page.frame();
    const Item* tag = page.h.trace().find(c.label, "tag");
    ASSERT_TRUE(tag) << c.label;
    EXPECT_EQ(tag->colour, c.colour) << c.label;
    const Item* me = page.h.trace().find("Desk", "node");
    const Item* beta = page.h.trace().find("Beta", "node");
    ASSERT_TRUE(me && beta);
    EXPECT_LT(me->rect.cy(), beta->rect.cy()) << "this computer on top, the other at the bottom";
  }
}

// Each case puts flows on one straight segment running right and expects one line per flow between
// a and b, in order, at the given offsets across the segment, 12 apart; the c–d flow is left out.
TEST(MapFlows, SideBySideOffTheLineWithHeadsAndTagsOnTheOuterSide) {
  using marrowvane_core::map::Flow;
  using marrowvane_core::map::FlowKind;
  using map::Spot;
  const std::vector<map::Segment> straight = {{Spot{0, 0}, Spot{100, 0}}};
  const Flow other{"c", "d", FlowKind::Screen};
  struct Case {
    std::vector<Flow> flows;
    std::vector<float> offsets;
  } cases[] = {
      {{{"a", "b", FlowKind::Screen}}, {12}},
      {{{"a", "b", FlowKind::Screen}, other, {"b", "a", FlowKind::Pointer}}, {-6, 6}},
      {{{"a", "b", FlowKind::Internet}, {"a", "b", FlowKind::Screen}, {"b", "a", FlowKind::Pointer}}, {0, 12, 24}},
      {{{"a", "b", FlowKind::Internet}, {"a", "b", FlowKind::Screen}, {"b", "a", FlowKind::Pointer},
        {"b", "a", FlowKind::Internet}},
       {-18, -6, 6, 18}},
  };
  for (const auto& c : cases) {
    auto lines = map::flow_lines(c.flows, "a", "b", straight);
    ASSERT_EQ(lines.size(), c.offsets.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& l = lines[i];
      const float o = c.offsets[i];
      // A flow from b runs the segment backwards, so its points and its tag's 72 % are counted
      // from the far end: x = 100 − 72 = 28.
      const bool back = l.from == "b";
      ASSERT_EQ(l.points.size(), 2u);
      // The normal of a line running right is straight down.
      EXPECT_EQ(l.points.front(), (back ? Spot{100, o} : Spot{0, o})) << i;
      EXPECT_EQ(l.points.back(), (back ? Spot{0, o} : Spot{100, o})) << i;
      // 72 % along, 13 further out on the flow's own side.
      const float out = o >= 0 ? 1.0f : -1.0f;
      EXPECT_FLOAT_EQ(l.tag_at.x, back ? 28 : 72) << i;
      EXPECT_FLOAT_EQ(l.tag_at.y, o + 13 * out) << i;
    }
  }
  // Two segments, through a relay: four points, each moved along its own segment's normal.
  const std::vector<map::Segment> bent = {{Spot{0, 0}, Spot{0, 50}}, {Spot{0, 60}, Spot{40, 60}}};
  auto bent_lines = map::flow_lines({{"a", "b", FlowKind::Screen}}, "a", "b", bent);
  ASSERT_EQ(bent_lines.size(), 1u);
  EXPECT_EQ(bent_lines[0].points, (std::vector<Spot>{{-12, 0}, {-12, 50}, {0, 72}, {40, 72}}));
  // A segment of no length puts its points on each other; nothing joins other computers.
  auto still = map::flow_lines({{"a", "b", FlowKind::Screen}}, "a", "b", {{Spot{5, 5}, Spot{5, 5}}});
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].points, (std::vector<Spot>{{5, 5}, {5, 5}}));
  EXPECT_TRUE(map::flow_lines({other}, "a", "b", straight).empty());
  // With no segments there is nothing to draw along, so even a flow between a and b gives no line.
  EXPECT_TRUE(map::flow_lines({{"a", "b", FlowKind::Screen}}, "a", "b", {}).empty());
}

// A link's round trip is written beside its line, on the side its flows leave free, never
// across the line or a flow.
TEST(MapLinks, TheLabelStandsBesideTheLineClearOfItsFlows) {
  using map::Spot;
  // The expected spots match the label's centre lying beyond the outermost flow on the free side
  // by half the label's extent across the line plus 4: running right, 18 / 2 + 4 = 13, so with
  // four flows at −18 … 18 it sits at −18 − 13 = −31; running down, 40 / 2 + 4 = 24, so with flows
  // at ±6 it sits at 6 + 24 = 30.
  const map::Segment right{Spot{0, 0}, Spot{100, 0}}, down{Spot{0, 0}, Spot{0, 100}};
  struct Case {
    map::Segment segment;
    size_t flows;
    Spot at;
  } cases[] = {
      // The normal of a line running right is straight down; its free side is up.
      {right, 0, {50, -13}}, {right, 1, {50, -13}}, {right, 2, {50, -19}}, {right, 3, {50, -13}}, {right, 4, {50, -31}},
      // Running down, the free side is to the right: half the label's width out.
      {down, 0, {24, 50}}, {down, 2, {30, 50}},
  };
  for (const auto& c : cases) {
    const Spot at = map::link_label_at(c.segment, Spot{40, 18}, c.flows);
    EXPECT_FLOAT_EQ(at.x, c.at.x) << c.flows;
    EXPECT_FLOAT_EQ(at.y, c.at.y) << c.flows;
  }
  // A segment of no length: its point.
  EXPECT_EQ(map::link_label_at({Spot{5, 5}, Spot{5, 5}}, Spot{40, 18}, 2), (Spot{5, 5}));

  // On the page: the line runs down from this computer to the other; the label and the three
  // flows' lines never share a column.
  MainWindow page;
  // On the page, neither the link line's x (the node's centre) nor any flow's left edge falls
  // within the label's horizontal span.
  page.app.page = Page::Map;
  page.core.show(three_flows());
  page.frame();
  const Trace& t = page.h.trace();
  const Item* label = t.find("12 ms", "tag");
  const Item* me = t.find("Desk", "node");
  ASSERT_TRUE(label && me);
  const float line = me->rect.cx();
  EXPECT_FALSE(label->rect.x0 <= line && line <= label->rect.x1);
  for (const auto& i : t.items()) {
    if (i.kind != "flow") continue;
    EXPECT_FALSE(label->rect.x0 <= i.rect.x0 && i.rect.x0 <= label->rect.x1) << i.text;
  }
}

// Another computer called as this one is told apart by its key, on its box and in the panel.
TEST(MapPage, AComputerOfThisOnesNameIsToldApart) {
  // peer-b, renamed "Desk" and connected, gets the key on its node and in the panel's "Link to"
  // heading, while this computer keeps its plain name.
  MainWindow page;
  page.app.page = Page::Map;
  auto v = two_computers(true, 12);
  v.config.paired["peer-b"].name = "Desk";
  v.status.connected["peer-b"] = marrowvane_core::rows::Link{};
  page.core.show(v);
  page.frame();
  const std::string twin = "Desk · key " + std::string(marrowvane_core::identity::short_("peer-b"));
  EXPECT_TRUE(page.h.trace().find("Desk", "node")) << "this computer keeps its own name";
  EXPECT_TRUE(page.h.trace().find(twin, "node"));
  EXPECT_FALSE(page.h.trace().containing("Link to " + twin).empty());
}

// A computer that a paired one vouches for, still to be let in here, is named on the map as its
// question names it: by the name it asks with and its key.
TEST(MapPage, AnIntroducedComputerIsNamedWithItsKey) {
  // Two computers reached through Beta are still asking to pair: "vm" shows with its key, and the
  // blank-named one shows its short key on both sides of the dot.
  MainWindow page;
  page.app.page = Page::Map;
  auto v = two_computers(true, 12);
  v.status.paths["peer-b"].links.push_back(marrowvane_core::protocol::PathLink{"peer-vm", true, 9});
  v.status.pair_requests["peer-vm"] = {marrowvane_core::net::Asker{"vm", "Linux", "Beta"}, 1};
  v.status.pair_requests["peer-blank"] = {marrowvane_core::net::Asker{" ", "", "Beta"}, 1};
  v.status.paths["peer-b"].links.push_back(marrowvane_core::protocol::PathLink{"peer-blank", true, 9});
  page.core.show(v);
  page.frame();
  const auto key = [](const char* id) { return std::string(marrowvane_core::identity::short_(id)); };
  EXPECT_TRUE(page.h.trace().find("vm · key " + key("peer-vm"), "node"));
  EXPECT_TRUE(page.h.trace().find(key("peer-blank") + " · key " + key("peer-blank"), "node"));
  EXPECT_TRUE(page.h.trace().find("Beta", "node")) << "a paired computer keeps its plain name";
}

// keep_tags_apart takes each tag's size in the lines' order, leaves a tag that is already clear
// where it was, and moves a covering one back along its own line.
TEST(MapFlows, ATagThatWouldCoverAnEarlierOneMovesBackAlongItsLine) {
  using marrowvane_core::map::Flow;
  using marrowvane_core::map::FlowKind;
  using map::Spot;
  // Down a straight path: internet and pointer both run from a to b, 24 apart across; the
  // screen runs back on its own side.
  const std::vector<map::Segment> down = {{Spot{0, 0}, Spot{0, 300}}};
  auto lines = map::flow_lines({{"a", "b", FlowKind::Internet}, {"b", "a", FlowKind::Screen}, {"a", "b", FlowKind::Pointer}},
                               "a", "b", down);
  ASSERT_EQ(lines.size(), 3u);
  const auto as_placed = lines;
  map::keep_tags_apart(lines, {{50, 18}, {46, 18}, {48, 18}});
  EXPECT_EQ(lines[0].tag_at, as_placed[0].tag_at) << "the first stays where it was";
  EXPECT_EQ(lines[1].tag_at, as_placed[1].tag_at) << "clear of the first already";
  EXPECT_FLOAT_EQ(lines[2].tag_at.x, as_placed[2].tag_at.x) << "moved along its own line only";
  EXPECT_LT(lines[2].tag_at.y, as_placed[2].tag_at.y) << "back towards where it comes from";
  EXPECT_GE(lines[0].tag_at.y - lines[2].tag_at.y, 18 + 2) << "a tag's height and a gap above";
  // A segment of no length has no way back: the tag stays.
  auto still = map::flow_lines({{"a", "b", FlowKind::Screen}, {"a", "b", FlowKind::Pointer}}, "a", "b",
                               {{Spot{5, 5}, Spot{5, 5}}});
  const auto still_placed = still;
  map::keep_tags_apart(still, {{40, 18}, {40, 18}});
  EXPECT_EQ(still[1].tag_at, still_placed[1].tag_at);
}

// three_flows draws three flow lines whose tags are coloured info, accent and warning.
TEST(MapFlows, APairWithThreeFlowsDrawsThreeTaggedLines) {
  MainWindow page;
  page.app.page = Page::Map;
  page.core.show(three_flows());
  page.frame();
  const Trace& t = page.h.trace();
  struct Want {
    const char* text;
    Rgba colour;
  } wants[] = {{"internet", palette().info}, {"screen", palette().accent}, {"pointer", palette().warning}};
  size_t flows = 0;
  for (const auto& i : t.items()) flows += i.kind == "flow";
  EXPECT_EQ(flows, 3u);
  std::vector<Item> tags;
  for (const auto& w : wants) {
    const Item* tag = t.find(w.text, "tag");
    ASSERT_TRUE(tag) << w.text;
    EXPECT_EQ(tag->colour, w.colour);
    tags.push_back(*tag);
  }
  // No tag covers another, so each can be read.
  for (size_t i = 0; i < tags.size(); ++i)
    for (size_t j = i + 1; j < tags.size(); ++j) {
      const Rect &x = tags[i].rect, &y = tags[j].rect;
      // Two rects overlap when both their x ranges and their y ranges overlap.
      EXPECT_FALSE(x.x0 < y.x1 && y.x0 < x.x1 && x.y0 < y.y1 && y.y0 < x.y1) << tags[i].text << " " << tags[j].text;
    }
  // Each box is its text and 10 across, 4 down.
  page.h.frame([&] {
    push_face(Face::Small);
    for (const auto& tag : tags) {
      const ImVec2 size = ImGui::CalcTextSize(tag.text.c_str());
      EXPECT_FLOAT_EQ(tag.rect.width(), size.x + 10) << tag.text;
      EXPECT_FLOAT_EQ(tag.rect.height(), size.y + 4) << tag.text;
    }
    pop_face();
  });
}

// At 888 points the panel sits at the side, 272 wide and 12 from the map's right edge; one point
// less moves it to the bottom. The bottom panel starts at 130 high and, from the next frame, takes
// the height stored in app.map.panel_height.
TEST(MapPage, PanelSideFrom888PointsAndBottomBelow) {
  for (float width : {900.0f, 899.0f}) {  // 888 and 887 points inside the window's margins
    MainWindow page(width);
    page.app.page = Page::Map;
    ipc::View v = two_computers(true, 5);
    v.status.connected["peer-b"] = marrowvane_core::rows::Link{};
    page.core.show(v);
    page.frame();
    const Trace& t = page.h.trace();
    const Item* area = t.find("map", "page");
    ASSERT_TRUE(area);
    if (width == 900) {
      const Item* panel = t.find("side", "panel");
      ASSERT_TRUE(panel);
      EXPECT_FLOAT_EQ(panel->rect.width(), 272);
      EXPECT_FLOAT_EQ(panel->rect.x1, area->rect.x1 - 12);
    } else {
      const Item* panel = t.find("bottom", "panel");
      ASSERT_TRUE(panel);
      EXPECT_FLOAT_EQ(panel->rect.height(), 130) << "the first height before the panel was drawn";
      page.frame();
      EXPECT_NE(page.app.map.panel_height, 0);
      EXPECT_FLOAT_EQ(page.h.trace().find("bottom", "panel")->rect.height(), page.app.map.panel_height);
    }
    EXPECT_TRUE(t.find("Link to Beta"));
  }
}

// Gamma is paired but not connected and Beta is connected, so the panel opens on Beta; clicks on
// Gamma or on this computer's own node leave the selection empty, while Beta's selects peer-b.
// Only "Test connection" sends a request.
TEST(MapPage, OnlyConnectedOthersAreClickableAndTheButtonTestsThem) {
  MainWindow page;
  page.app.page = Page::Map;
  ipc::View v = two_computers(true, 5);
  marrowvane_core::config::Paired gamma;
  gamma.name = "Gamma";
  v.config.paired["peer-c"] = gamma;
  v.status.connected["peer-b"] = marrowvane_core::rows::Link{};
  page.core.show(v);
  page.frame();
  EXPECT_TRUE(page.h.trace().find("Link to Beta")) << "the first connected computer is in focus";
  EXPECT_TRUE(page.h.trace().find("Gamma · not connected", "node-line") ||
              page.h.trace().find("not connected", "node-line"));
  page.click("Gamma", "node");
  EXPECT_FALSE(page.app.map.selected) << "a computer that is not connected takes no click";
  page.click("Desk", "node");
  EXPECT_FALSE(page.app.map.selected);
  page.click("Beta", "node");
  EXPECT_EQ(page.app.map.selected, "peer-b");
  EXPECT_TRUE(page.core.requests().empty()) << "the map itself sends nothing";
  page.frame();
  const Item& button = page.item("Test connection");
  EXPECT_TRUE(button.enabled);
  EXPECT_EQ(button.hover, "Send data both ways as fast as the link will go, for about ten seconds");
  page.click("Test connection");
  ASSERT_EQ(page.core.requests().size(), 1u);
  EXPECT_EQ(page.core.requests()[0], ipc::Request(ipc::Request::TestLink{"peer-b"}));

  // Disconnected with a result, the selection keeps the focus; without one, the focus moves.
  page.core.edit().status.connected.clear();
  page.core.edit().status.link_tests["peer-b"] = LinkTest::not_connected(0);
  page.frame();
  EXPECT_TRUE(page.h.trace().find("Link to Beta"));
  EXPECT_FALSE(page.h.trace().find("Test again")->enabled);
  EXPECT_EQ(page.h.trace().find("Test again")->hover, "It is not connected");
  page.core.edit().status.link_tests.clear();
  page.frame();
  EXPECT_FALSE(page.h.trace().find("Link to Beta"));
  EXPECT_EQ(page.app.map.selected, "peer-b");
}

// Draws the panel alone in a window of the given width.
struct Panel {
  // The window is 12 wider than the panel, room for margins of 6 on each side.
  explicit Panel(float width) : h(width + 12, 600) {}
  Headless h;
  std::vector<ipc::Request> sent;
  // body copies the test and link pointers and captures this, so a redraw for a click sees the
  // same inputs; the panel is drawn for peer-b named Beta as of now = 1,000,000 ms.
  std::function<void()> body(const LinkTest* test, const marrowvane_core::rows::Link* link) {
    return [=, this] {
      map::link_test_panel("Beta", test, link, "peer-b", 1'000'000, [this](ipc::Request r) { sent.push_back(r); });
    };
  }
  void draw(const LinkTest* test, const marrowvane_core::rows::Link* link) { h.frame(body(test, link)); }
  // Clicking redraws with the same body, so the button's handler runs with the test and link it
  // was drawn with.
  void click(std::string_view text, const LinkTest* test, const marrowvane_core::rows::Link* link) {
    const Item* item = h.trace().find(text);
    ASSERT_TRUE(item) << text;
    Item copy = *item;
    h.click(copy, body(test, link));
  }
};

// With no test and no link the panel says Not connected, disables its button and sends nothing
// when it is clicked; no result cells are drawn.
TEST(LinkTestPanel, NeverTestedAndNotConnected) {
  Panel panel(400);
  panel.draw(nullptr, nullptr);
  const Trace& t = panel.h.trace();
  EXPECT_TRUE(t.find("Link to Beta"));
  EXPECT_TRUE(t.find("Not connected"));
  ASSERT_TRUE(t.find("Test connection"));
  EXPECT_FALSE(t.find("Test connection")->enabled);
  EXPECT_TRUE(t.find("How fast and how steady the link is, each way. The test takes about ten seconds and fills the "
                     "link while it runs."));
  EXPECT_FALSE(t.find("Round trip", "cell"));
  panel.click("Test connection", nullptr, nullptr);
  EXPECT_TRUE(panel.sent.empty());
}

TEST(LinkTestPanel, StagesCellsAndNotes) {
  marrowvane_core::rows::Link link;
  LinkTest test;
  test.stage = Stage::latency;
  Panel panel(600);
  panel.draw(&test, &link);
  const Trace& t = panel.h.trace();
  EXPECT_TRUE(t.find("Connecting…"));
  EXPECT_TRUE(t.find("", "spinner"));
  EXPECT_FALSE(t.find("Test again")) << "a spinner stands in for the button";
  EXPECT_EQ(t.find("Jitter", "cell")->hover, "How much the round trip moves from one to the next");
  std::vector<std::string> values;
  for (const Item& i : t.items()) {
    if (i.kind == "value") values.push_back(i.text);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"…", "…", "—", "—", "—"}));
  EXPECT_TRUE(t.find("Timing round trips…"));

  test.stage = Stage::failed;
  test.direct = false;
  test.via = "relay.example";
  test.latency = marrowvane_core::probe::Latency{2, 9.96, 30, 1.5, 20};
  test.loss = 0;
  panel.draw(&test, &link);
  EXPECT_TRUE(t.find("Through a relay · relay.example"));
  EXPECT_TRUE(t.find("10.0 ms", "value"));
  EXPECT_EQ(t.find("Round trip", "cell")->hover, "The middle of 20 round trips; between 2.0 ms and 30 ms");
  EXPECT_TRUE(t.find("0.0 %", "value"));
  const Item* failed = t.find("The test did not finish. It stopped part-way.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->colour, palette().danger);
  EXPECT_TRUE(t.find("Through a relay the test moves 8 MB each way at most. A relay is shared, and the speed it gives "
                     "is not the speed of either network."));
  panel.click("Test again", &test, &link);
  ASSERT_EQ(panel.sent.size(), 1u);
  EXPECT_EQ(panel.sent[0], ipc::Request(ipc::Request::TestLink{"peer-b"}));

  // Done and direct, with started_ms equal to the panel's now, reads "Tested just now" and drops
  // the relay note.
  test.stage = Stage::done;
  test.direct = true;
  test.started_ms = 1'000'000;
  panel.draw(&test, &link);
  EXPECT_TRUE(t.find("Tested just now"));
  EXPECT_TRUE(t.containing("Through a relay the test").empty());
}

// Columns are counted as the cells sharing the first cell's top: 2 at 300, 4 at 575, 5 at 576 and
// 1 at a width of 50.
TEST(LinkTestPanel, GridColumnsFollowTheWidth) {
  LinkTest test;
  test.stage = Stage::done;
  struct Case {
    float width;
    int columns;
  } cases[] = {{300, 2}, {575, 4}, {576, 5}, {50, 1}};
  for (const auto& c : cases) {
    Panel panel(c.width);
    panel.draw(&test, nullptr);
    std::vector<float> tops;
    for (const Item& i : panel.h.trace().items()) {
      if (i.kind == "cell") tops.push_back(i.rect.y0);
    }
    ASSERT_EQ(tops.size(), 5u);
    int first_row = 0;
    while (first_row < 5 && tops[first_row] == tops[0]) ++first_row;
    EXPECT_EQ(first_row, c.columns) << c.width;
  }
}

marrowvane_core::rows::Row online_row_for_report(std::string id, std::string name) {
  marrowvane_core::rows::Row r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.online = true;
  return r;
}

// The report window's form, drawn alone.
struct Report {
  // The form starts present; with it absent, report_form sets close, as the outcomes test checks.
  Report() : h(700, 900) { form.emplace(); }
  Headless h;
  ipc::View view = ipc::View::start();
  std::optional<ReportForm> form;
  std::vector<ipc::Request> sent;
  bool close = false;
  std::function<void()> draw = [this] {
    report_form(form, view, [this](ipc::Request r) { sent.push_back(std::move(r)); }, close);
  };
  void frame() { h.frame(draw); }
  void click(std::string_view text) {
    const Item* item = h.trace().find(text);
    ASSERT_TRUE(item) << text;
    Item copy = *item;
    h.click(copy, draw);
  }
};

// Send is disabled until words are given. An outcome belongs to this form only when the view's
// report_seq equals the form's seq: the one left for report 4 is ignored, and sending sets seq to
// 4 + 1 = 5. The words go out as typed while the email is trimmed.
TEST(ReportForm, SendNeedsWordsAndWaitsForItsOwnOutcome) {
  Report r;
  r.view.rows.push_back(online_row_for_report("peer-b", "Beta"));
  r.view.status.report = ipc::ReportOutcome{ipc::ReportOutcome::Kind::Stopped, {}, {}, 0, 0};  // an older report's
  r.view.status.report_seq = 4;
  r.frame();
  const Item* send = r.h.trace().find("Send");
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->enabled);
  EXPECT_EQ(send->hover, "Say what went wrong first");
  EXPECT_FALSE(r.h.trace().find("Stopped. Nothing was sent.")) << "not this form's outcome";
  EXPECT_TRUE(r.h.trace().find("None in particular", "combo"));
  r.form->words = "  it froze ";
  r.form->email = " me@example.org ";
  r.form->about = "peer-b";
  r.frame();
  EXPECT_TRUE(r.h.trace().find("Beta", "combo"));
  r.click("Send");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], ipc::Request(ipc::Request::SendReport{.words = "  it froze ", .about = std::string("peer-b"),
                                                             .reply_to = std::string("me@example.org")}));
  EXPECT_EQ(r.form->seq, 5u);
  // Until the view reports seq 5, the form shows it is writing and keeps Send disabled.
  r.frame();
  EXPECT_TRUE(r.h.trace().find("Writing the report…"));
  EXPECT_FALSE(r.h.trace().find("Send")->enabled);
  EXPECT_EQ(r.h.trace().find("Send")->hover, "Wait for this one to finish");

  r.view.status.report_seq = 5;
  // Byte counts are shown in units of 1,048,576: 1,572,864 is 1.5 MB of 3,145,728, which is 3.0
  // MB.
  r.view.status.report = ipc::ReportOutcome{ipc::ReportOutcome::Kind::Sending, {}, {}, 1'572'864, 3'145'728};
  r.frame();
  EXPECT_TRUE(r.h.trace().find("Sending… 1.5 of 3.0 MB"));
  r.click("Stop");
  EXPECT_EQ(r.sent.back(), ipc::Request(ipc::Request::StopReport{}));
  EXPECT_EQ(r.form->words, "  it froze ") << "what was written stays";

  // A Sent outcome shows its id with a Copy button; Close sets close.
  r.view.status.report = ipc::ReportOutcome{ipc::ReportOutcome::Kind::Sent, {}, "R-12", 0, 0};
  r.frame();
  EXPECT_TRUE(r.h.trace().find("Sent. Report R-12"));
  EXPECT_EQ(r.h.trace().find("Copy")->hover, "Copy the report's id");
  r.click("Close");
  EXPECT_TRUE(r.close);
}

// Each outcome is matched to the form by an equal seq of 1, and a Sending outcome with no bytes
// yet still reads as writing. A signed-in account replaces the email field with a "Reply to"
// checkbox, and with reply off, Save to Downloads sends a Report with no reply address and reveal
// false.
TEST(ReportForm, OutcomesAndTheAccountAddress) {
  using Kind = ipc::ReportOutcome::Kind;
  struct Case {
    ipc::ReportOutcome outcome;
    const char* text;
    Rgba colour;
  } cases[] = {
      {{Kind::Writing, {}, {}, 0, 0}, "Saving…", palette().text_muted},
      {{Kind::Saved, "/home/u/Downloads/report-\xff.zip", {}, 0, 0}, "Saved as report-\xef\xbf\xbd.zip in Downloads.", palette().success},
      {{Kind::Failed, {}, "disk full", 0, 0}, "Could not save it: disk full", palette().danger},
      {{Kind::Sending, {}, {}, 0, 0}, "Writing the report…", palette().text_muted},
      {{Kind::NotSent, {}, "offline", 0, 0}, "Couldn't send the report. Save it instead.", palette().danger},
      {{Kind::Stopped, {}, {}, 0, 0}, "Stopped. Nothing was sent.", palette().text_muted},
  };
  for (const auto& c : cases) {
    Report r;
    r.view.account.state = ipc::AccountState::SignedIn;
    r.view.account.who = "ann@example.org";
    r.form->words = "x";
    r.form->asked = true;
    r.form->seq = 1;
    r.view.status.report_seq = 1;
    r.view.status.report = c.outcome;
    r.frame();
    const Item* line = r.h.trace().find(c.text);
    ASSERT_TRUE(line) << c.text;
    EXPECT_EQ(line->colour, c.colour) << c.text;
    EXPECT_TRUE(r.h.trace().find("Reply to ann@example.org", "checkbox"));
    EXPECT_FALSE(r.h.trace().find("Your email, if you would like an answer"));
  }
  Report r;
  r.view.account.state = ipc::AccountState::SignedIn;
  r.view.account.who = "ann@example.org";
  r.form->words = "x";
  r.form->reply = false;
  r.frame();
  r.click("Save to Downloads");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0], ipc::Request(ipc::Request::Report{.words = "x", .about = std::nullopt, .reply_to = std::nullopt,
                                                         .reveal = false}));
  std::optional<ReportForm> none;
  bool close = false;
  Headless h;
  h.frame([&] { report_form(none, r.view, [](ipc::Request) {}, close); });
  EXPECT_TRUE(close) << "no form, nothing to show";
}

}  // namespace
}  // namespace marrowvane::ui
