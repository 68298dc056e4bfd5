/*
 * Checks the window header: the status chips that header_chips builds from a View, the page
 * buttons that go to a page or back from it, the sharing switch, and what clicking a chip does.
 * chips_of drops the leading pointer chip whenever tray::pointer_line has one, so the checks start
 * at the status chips. Clicks go through Headless with a draw lambda that calls header on an App.
 * The tests read that App's page, outbox and section flag afterwards.
 */
#include "app/ui/views/header.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/scripted_core.h"
#include "app/tray/model.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"

namespace marrowvane::ui {
namespace {

namespace fs = std::filesystem;

// The chips after the pointer's, which the tray's own tests cover.
std::vector<HeaderChip> chips_of(const ipc::View& v, uint64_t now) {
  auto chips = header_chips(v, now);
  // header_chips is expected to put the pointer chip first whenever pointer_line has one, so
  // erasing the front removes exactly that chip.
  if (tray::pointer_line(v)) chips.erase(chips.begin());
  return chips;
}

std::vector<std::string> chip_texts(const ipc::View& v, uint64_t now) {
  std::vector<std::string> out;
  for (const auto& c : chips_of(v, now)) out.push_back(c.text);
  return out;
}

TEST(Header, ChipsFollowTheStatus) {
  // Fixing the theme makes the palette colours in the cases below stable.
  set_theme(1);
  const Palette& p = palette();
  ipc::View v = ipc::View::start();
  // With the pause ending at 1000, there is no chip at now = 1000 but there is one at now = 10, so
  // the end time is exclusive.
  v.status.clipboard_paused_until = 1000;
  EXPECT_TRUE(chips_of(v, 1000).empty());  // the pause has ended
  v.config.share_clipboard = false;
  EXPECT_TRUE(chips_of(v, 10).empty());  // nothing is shared anyway
  v.config.share_clipboard = true;
  auto chips = chips_of(v, 10);
  ASSERT_EQ(chips.size(), 1u);
  // rfind from position 0 checks the text only as a prefix, since the time after it depends on
  // formatting.
  EXPECT_EQ(chips[0].text.rfind("Clipboard paused until ", 0), 0u);
  EXPECT_EQ(chips[0].click, HeaderChip::Click::Clipboard);
  v.status.clipboard_paused_until.reset();

  // Two unknown watchers name "a device" once; relay and blackout follow.
  v.status.mirroring = {ipc::MirrorEntry{"x", 0, {}}, ipc::MirrorEntry{"y", 0, {}}};
  EXPECT_EQ(chip_texts(v, 0), (std::vector<std::string>{"Screen shared with a device"}));
  v.engine.peers["x"].name = "Beta";
  v.status.mirroring.resize(1);
  // A relayed entry adds "through the meeting point", and a curtain adds "blacked out here". With
  // no mirroring, the curtain gets a chip of its own.
  v.status.mirroring_relayed.insert({"x", 0});
  v.status.curtain = {"Beta"};
  EXPECT_EQ(chip_texts(v, 0),
            (std::vector<std::string>{"Screen shared with Beta · through the meeting point · blacked out here"}));
  v.status.mirroring.clear();
  EXPECT_EQ(chip_texts(v, 0), (std::vector<std::string>{"Screens blacked out for Beta"}));
  v.status.curtain.clear();

  // The internet route, by state.
  v.status.routing = ipc::Routing{};
  v.status.routing->via = "x";
  struct Case {
    std::function<void()> set;
    std::string text;
    Rgba colour;
  } cases[] = {
      {[&] { v.status.routing->error = "gone"; }, "Internet through Beta is not working", p.danger},
      {[&] { v.status.routing->error.reset(); }, "Internet through Beta, which is not connected", p.warning},
      {[&] { v.status.connected["x"] = {}; }, "Beta has stopped sharing its connection", p.warning},
      {[&] { v.engine.peers["x"].shares_internet = true; }, "Internet through Beta", p.info},
      {[&] { v.engine.known["x"] = v.engine.peers["x"]; v.engine.known["x"].name = "Beta"; v.engine.peers.erase("x"); },
       "Internet through Beta", p.info},
  };
  // Each case builds on the ones before it: error gives danger; then no error but not connected
  // gives a warning; connected but not sharing gives a warning; sharing gives info; moving the
  // peer into known keeps the name Beta.
  for (auto& c : cases) {
    c.set();
    chips = chips_of(v, 0);
    ASSERT_EQ(chips.size(), 1u);
    EXPECT_EQ(chips[0].text, c.text);
    EXPECT_EQ(chips[0].colour, c.colour) << c.text;
  }
  v.status.routing.reset();
  // The chip for being looked for comes first. Users of this connection are joined in one chip,
  // with the unknown id named however name_of names it.
  v.status.routing_for = {{"x", 1}, {"zz-unknown", 2}};
  v.status.rung_by = "Gamma";
  EXPECT_EQ(chip_texts(v, 0), (std::vector<std::string>{"Gamma is looking for this computer",
                                                        "Beta, " + name_of(v, "zz-unknown") +
                                                            " using this internet connection"}));
}

TEST(Header, PageButtonsGoBackToTheirTarget) {
  ipc::View v = ipc::View::start();
  App app;
  Headless h;
  auto draw = [&] { header(app, v); };
  h.frame(draw);
  auto click = [&](std::string_view text) {
    const Item* item = h.trace().find(text, "glyph");
    ASSERT_TRUE(item) << text;
    Item copy = *item;
    h.click(copy, draw);
  };
  EXPECT_EQ(h.trace().find("⚙", "glyph")->hover, "Settings");
  EXPECT_EQ(h.trace().find("⌖", "glyph")->hover, "Network map");
  // From another page, ⚙ lands on Layout and ⌖ on Map. Once on Map, ⌖ becomes a back button to
  // Layout.
  app.page = Page::Connections;
  click("⚙");
  EXPECT_EQ(app.page, Page::Layout);
  app.page = Page::Settings;
  click("⌖");
  EXPECT_EQ(app.page, Page::Map);
  h.frame(draw);
  EXPECT_EQ(h.trace().find("⌖", "glyph")->hover, "Back to the layout");
  click("⌖");
  EXPECT_EQ(app.page, Page::Layout);
  // A screen watched in this window is what "back" returns to.
  app.watched = "peer";
  app.page = Page::Settings;
  h.frame(draw);
  EXPECT_EQ(h.trace().find("⚙", "glyph")->hover, "Back to the screen");
  click("⚙");
  EXPECT_EQ(app.page, Page::Watch);
  app.watch_in_own_window = true;
  app.page = Page::Map;
  h.frame(draw);
  EXPECT_EQ(h.trace().find("⌖", "glyph")->hover, "Back to the layout");
}

TEST(Header, SwitchEditsTheSettingsAndChipsAct) {
  ipc::View v = ipc::View::start();
  fs::path dir = fs::path(::testing::TempDir()) / "received-empty";
  // The folder is emptied first, so files from an earlier run cannot turn the first click into a
  // reveal.
  fs::remove_all(dir);
  fs::create_directories(dir);
  v.status.unsaved = ipc::Unsaved{dir, "2 files kept in Received", 0};
  v.status.clipboard = "Copied on Beta";
  App app;
  Headless h;
  std::vector<std::pair<std::string, fs::path>> shown;
  HeaderHooks hooks{[&](const fs::path& p) { shown.emplace_back("reveal", p); },
                    [&](const fs::path& p) { shown.emplace_back("open", p); }};
  auto draw = [&] { header(app, v, hooks); };
  h.frame(draw);
  EXPECT_TRUE(h.trace().find("Sharing", "label"));
  const Item* sw = h.trace().find("Sharing switch", "toggle");
  ASSERT_TRUE(sw);
  h.click(*sw, draw);
  ASSERT_EQ(app.outbox.size(), 1u);
  auto* set = std::get_if<ipc::Request::SetConfig>(&app.outbox[0].value);
  ASSERT_TRUE(set);
  // The SetConfig carries the config before the edit as base and the flipped one as config.
  EXPECT_TRUE((*set->base).enabled);
  EXPECT_FALSE((*set->config).enabled);
  app.outbox.clear();

  // An empty folder is opened; a file in it is shown selected; both dismiss the chip.
  Item files = *h.trace().find("2 files kept in Received", "chip");
  // The first click finds the folder empty and opens it. After a.txt is written, the second click
  // reveals that file. Each click also queues a DismissUnsaved.
  h.click(files, draw);
  {
    std::ofstream(dir / "a.txt") << "x";
  }
  h.click(files, draw);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("open"), dir));
  EXPECT_EQ(shown[1], std::make_pair(std::string("reveal"), dir / "a.txt"));
  ASSERT_EQ(app.outbox.size(), 2u);
  EXPECT_EQ(app.outbox[0], ipc::Request(ipc::Request::DismissUnsaved{}));
  EXPECT_EQ(app.outbox[1], ipc::Request(ipc::Request::DismissUnsaved{}));

  // The clipboard chip goes to Settings and opens its clipboard section.
  h.click(*h.trace().find("Copied on Beta", "chip"), draw);
  EXPECT_EQ(app.page, Page::Settings);
  EXPECT_TRUE(app.show_clipboard_section);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace marrowvane::ui
