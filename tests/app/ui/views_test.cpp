/*
 * Drives the main window headlessly against a scripted core. Each test shows an ipc::View, draws a
 * frame and then checks two things: the trace of drawn items (text, kind, hover, colour) and the
 * requests the core received. Clicks go through the window's helpers, which draw again so the
 * click lands on the current items. The tests cover the start page and scroll taken from text,
 * Escape, computer rows and their menus, pairing cards, and a long run of random malformed views
 * that must draw without crashing.
 */
#include "app/ui/views/app.h"
#include "app/ui/views/pages.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "app/scripted_core.h"
#include "app/ui/main_window.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

using marrowvane_core::rows::Row;

// An online, named, trusted-by-hand computer with a direct 3 ms link; the "direct, 3 ms" line in
// the list comes from these fields.
Row online_row(std::string id, std::string name, marrowvane_core::device::Os os = marrowvane_core::device::Os::Linux) {
  Row r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.named = true;
  r.online = true;
  r.trust = marrowvane_core::rows::Trust::ByHand;
  r.info = marrowvane_core::device::DeviceInfo{};
  r.info->os = os;
  r.os_label = "Linux";
  r.link = marrowvane_core::rows::Link{};
  r.link->direct = true;
  r.link->rtt_ms = 3;
  return r;
}

using Window = marrowvane_test::MainWindow;

// Unset, empty and unknown tabs give Layout. The match is case-sensitive ("Map" falls back to
// Layout). "input" opens Settings, just as "settings" does.
TEST(Views, StartPageFromTab) {
  EXPECT_EQ(page_from_tab(std::nullopt), Page::Layout);
  EXPECT_EQ(page_from_tab("map"), Page::Map);
  EXPECT_EQ(page_from_tab("Map"), Page::Layout);
  EXPECT_EQ(page_from_tab("input"), Page::Settings);
  EXPECT_EQ(page_from_tab("settings"), Page::Settings);
  EXPECT_EQ(page_from_tab("connections"), Page::Connections);
  EXPECT_EQ(page_from_tab(""), Page::Layout);
}

TEST(Views, SettingsScrollFromItsText) {
  // Only a bare number with at most one leading sign parses. Empty text, units, "nan", "inf",
  // "1e9", a leading space and "+-" all give no scroll.
  const std::pair<std::optional<std::string_view>, std::optional<float>> cases[] = {
      {std::nullopt, std::nullopt}, {"1200", 1200.0f}, {"+12.5", 12.5f}, {"0", 0.0f},     {"-40", -40.0f},
      {"", std::nullopt},           {"12px", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"1e9", std::nullopt},        {" 5", std::nullopt}, {"+-5", std::nullopt}};
  for (const auto& [text, scroll] : cases) EXPECT_EQ(scroll_from(text), scroll) << text.value_or("(unset)");
}

// Escape does nothing on the Map page. On Connections, once a frame has drawn the history section,
// it goes back to Settings.
TEST(Views, EscapeLeavesOnlyTheConnectionHistory) {
  Window win;
  win.app.page = Page::Map;
  win.h.escape(win.draw);
  EXPECT_EQ(win.app.page, Page::Map);
  win.app.page = Page::Connections;
  win.frame();
  EXPECT_TRUE(win.h.trace().find("CONNECTION HISTORY", "section"));
  win.h.escape(win.draw);
  EXPECT_EQ(win.app.page, Page::Settings);
}

// Names holding format markers and "##" must appear exactly as given, neither formatted nor cut at
// the marker. The asking row shows its waiting line and its words. Drawing alone must send the
// core nothing.
TEST(Views, ComputersListDrawsRowsLiterally) {
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(online_row("p1", "Studio %s %n ##x"));
  Row asking;
  asking.id = "p2";
  asking.name = "Kitchen";
  asking.pending = marrowvane_core::rows::Pending::Asking;
  asking.words = "amber bison cedar delta";
  v.rows.push_back(asking);
  win.core.show(v);
  win.frame();
  const Trace& t = win.h.trace();
  EXPECT_TRUE(t.find("Studio %s %n ##x"));
  const Item* link = t.find("direct, 3 ms");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->colour, palette().success);
  EXPECT_TRUE(t.find("Waiting for your answer"));
  EXPECT_TRUE(t.find("amber bison cedar delta"));
  EXPECT_TRUE(win.core.requests().empty());
}

// For an online Windows computer the menu offers Ring (with its tooltip) and Ctrl+Alt+Del, but not
// the internet-connection entry.
TEST(Views, MenuEntriesSendTheirRequests) {
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(online_row("win-pc", "Office", marrowvane_core::device::Os::Windows));
  win.core.show(v);
  win.frame();
  win.click("More");
  win.frame();
  ASSERT_TRUE(win.h.trace().find("Ring"));
  EXPECT_EQ(win.h.trace().find("Ring")->hover,
            "Make it sound and flash for half a minute, so you can tell which one it is");
  EXPECT_TRUE(win.h.trace().find("Send Ctrl+Alt+Del"));
  EXPECT_FALSE(win.h.trace().find("Use its internet connection"));
  win.click("Ring");
  ASSERT_EQ(win.core.requests().size(), 1u);
  // One click on Ring sends exactly one RingPeer with on=true, and the next frame shows the menu
  // closed.
  EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::RingPeer{.id = "win-pc", .on = true}));
  win.frame();
  EXPECT_FALSE(win.h.trace().find("Ring"));  // the menu closed

  // Once the core reports it ringing, the entry turns into "Stop ringing".
  win.core.edit().status.ringing["win-pc"] = 1;
  win.click("More");
  win.frame();
  win.click("Stop ringing");
  ASSERT_EQ(win.core.requests().size(), 2u);
  EXPECT_EQ(win.core.requests()[1], ipc::Request(ipc::Request::RingPeer{.id = "win-pc", .on = false}));

  win.click("More");
  win.frame();
  // Test connection sends TestLink and also switches to the Map page with that computer selected.
  win.click("Test connection");
  EXPECT_EQ(win.core.requests().back(), ipc::Request(ipc::Request::TestLink{"win-pc"}));
  EXPECT_EQ(win.app.page, Page::Map);
  EXPECT_EQ(win.app.map.selected, "win-pc");
}

TEST(Views, OfflineComputerOffersOnlyForget) {
  Window win;
  ipc::View v = ipc::View::start();
  Row r = online_row("p1", "Attic");
  r.online = false;
  r.link.reset();
  r.last_seen = 0;
  v.rows.push_back(r);
  win.core.show(v);
  // now_ms is 3 × 86,400,000 ms, that is, three days after a last_seen of 0, giving "last seen 3
  // days ago".
  win.app.now_ms = 3 * 86'400'000ULL;
  win.frame();
  EXPECT_TRUE(win.h.trace().find("last seen 3 days ago"));
  win.click("More");
  win.frame();
  EXPECT_FALSE(win.h.trace().find("Ring"));
  // Forget only records the target for a confirmation step; no request goes out yet.
  win.click("Forget…");
  EXPECT_EQ(win.app.forget_target, "p1");
  EXPECT_TRUE(win.core.requests().empty());  // forgetting asks first
}

TEST(Views, PairingCardsAnswerTheirAsker) {
  Window win;
  ipc::View v = ipc::View::start();
  v.engine.local.id = "own-id";
  // A blank name ("  ") makes the card fall back to the short form of the asker's id, in both the
  // title and the key line.
  v.status.pair_requests["asker-one-id"] = {marrowvane_core::net::Asker{"  ", "", std::nullopt}, 5};
  v.status.pair_requests["asker-two-id"] = {marrowvane_core::net::Asker{"Den", "Windows", std::nullopt}, 6};
  // An asker vouched for by "Den" gets no "wants to connect" card of its own; its Block lies on
  // the introductions card counted below.
  v.status.pair_requests["vouched-id"] = {marrowvane_core::net::Asker{"Vouched", "", std::string("Den")}, 7};
  win.core.show(v);
  win.frame();
  const Trace& t = win.h.trace();
  std::string short_one(marrowvane_core::identity::short_("asker-one-id"));
  EXPECT_TRUE(t.find(short_one + " wants to connect"));
  EXPECT_TRUE(t.find("Key " + short_one));
  EXPECT_TRUE(t.find("Windows · key " + std::string(marrowvane_core::identity::short_("asker-two-id"))));
  // The pairing words shown are derived from the local id and the asker's id together.
  EXPECT_TRUE(t.find(marrowvane_core::identity::pairing_words("own-id", "asker-two-id")));
  EXPECT_FALSE(t.find("Vouched wants to connect"));
  // Two cards: the second "Block" belongs to the second asker.
  std::vector<const Item*> blocks;
  for (const Item& i : t.items()) {
    if (i.text == "Block") blocks.push_back(&i);
  }
  ASSERT_EQ(blocks.size(), 3u) << "two asking cards, then the introductions card";
  EXPECT_EQ(blocks[1]->hover, "Never ask about this computer again. Undo it under Settings → Blocked computers.");
  // Copied, because clicking redraws and rebuilds the trace that the pointer lives in.
  Item second = *blocks[1];
  win.h.click(second, [&] {
    win.draw();
    // Slots are sent after the draw inside the click, so the chosen answer reaches the core's
    // request list.
    send_slots(win.app, win.core.sink());
  });
  ASSERT_EQ(win.core.requests().size(), 1u);
  EXPECT_EQ(win.core.requests()[0],
            ipc::Request(ipc::Request::AnswerRequest{.id = "asker-two-id", .answer = ipc::AnswerKind::Block}));
  // The first Allow on screen belongs to the first card, asker-one-id.
  win.click("Allow");
  EXPECT_EQ(win.core.requests().back(),
            ipc::Request(ipc::Request::AnswerRequest{.id = "asker-one-id", .answer = ipc::AnswerKind::Allow}));
}

// Views a broken or hostile core could send never crash a frame.
TEST(Views, RandomHostileViewsDrawWithoutCrashing) {
  // A fixed seed, so a failing frame can be reproduced exactly.
  std::mt19937 rng(20261213);
  auto text = [&](size_t max) {
    // Pieces mix plain, accented and emoji text, raw escape bytes, a newline, format markers, ID
    // markers and spaces, so joined strings are often invalid or odd text.
    static const char* pieces[] = {"a", "é", "\xe2\x80\xae", "\x01", "\n", "%s", "##", "😀", "\xff", "\xe2\x9a\x99", " "};
    std::string s;
    // Length is below max and may be zero.
    size_t n = rng() % max;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  Window win;
  for (int f = 0; f < 500; ++f) {
    ipc::View v = ipc::View::start();
    // Frames 7, 11 and 13 add fixed stress cases: 1000 rows, a 65,536-character name and a
    // 65,536-character note body.
    size_t rows = f == 7 ? 1000 : rng() % 12;
    for (size_t i = 0; i < rows; ++i) {
      Row r;
      r.id = text(12);
      r.name = f == 11 && i == 0 ? std::string(65536, 'x') : text(40);
      r.online = rng() % 2;
      r.nearby = rng() % 2;
      if (rng() % 2) r.link = marrowvane_core::rows::Link{std::optional<uint32_t>(rng()), rng() % 2 == 0, {}, false};
      if (rng() % 2) r.last_seen = (uint64_t(rng()) << 32) | rng();
      // Enum fields get raw casts of small random integers, so each of their listed values comes
      // up.
      if (rng() % 3 == 0) r.pending = static_cast<marrowvane_core::rows::Pending>(rng() % 2);
      if (rng() % 3 == 0) r.words = text(20);
      if (rng() % 3 == 0) r.introduced_by = text(20);
      if (rng() % 2) {
        r.info = marrowvane_core::device::DeviceInfo{};
        r.info->battery = uint8_t(rng());
        r.info->monitors.resize(rng() % 4);
        r.info->shared_screens.resize(rng() % 3);
        r.info->wake.resize(rng() % 2);
        r.info->mirroring = rng() % 2;
        r.info->extending = rng() % 2;
        r.info->takes_screen = rng() % 2;
        r.info->app_version = text(8);
        r.info->updates_when_asked = rng() % 2;
      }
      if (rng() % 3 == 0) r.trust = static_cast<marrowvane_core::rows::Trust>(rng() % 3);
      if (rng() % 4 == 0) r.needs_update = marrowvane_core::rows::Skew{uint16_t(rng()), uint16_t(rng()), text(10), text(10)};
      if (rng() % 4 == 0) r.refusal = marrowvane_core::rows::Refusal{text(30), rng() % 2 == 0};
      r.older = rng() % 3 == 0;
      r.dropped_us = rng() % 4 == 0;
      v.rows.push_back(std::move(r));
    }
    for (size_t i = rng() % 3; i > 0; --i) {
      v.status.pair_requests[text(12)] = {
          marrowvane_core::net::Asker{text(40), text(6), rng() % 2 ? std::optional<std::string>(text(8)) : std::nullopt},
          rng()};
    }
    // The map and the history, from a few ids so that reports, tests and links meet.
    static const char* ids[] = {"me", "a", "b", "c"};
    // Drawing ids from only four names makes paths, link tests, history and links refer to each
    // other, including "me", the local id.
    auto id = [&] { return std::string(ids[rng() % 4]); };
    double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    v.engine.local.id = "me";
    for (size_t i = rng() % 6; i > 0; --i) {
      auto& paths = v.status.paths[id()];
      paths.links.push_back(marrowvane_core::protocol::PathLink{
          id(), rng() % 3 == 0 ? std::nullopt : std::optional<bool>(rng() % 2), std::optional<uint32_t>(rng())});
      if (rng() % 2) paths.relay = text(30);
      if (rng() % 2) paths.internet_via = id();
      if (rng() % 2) paths.watched_by.push_back(id());
    }
    for (size_t i = rng() % 3; i > 0; --i) {
      marrowvane_core::probe::LinkTest lt;
      lt.stage = static_cast<marrowvane_core::probe::Stage>(rng() % 5);
      // Latency, loss and rates are filled with NaN, infinities and extreme values, which the
      // views must format without crashing.
      if (rng() % 2) lt.latency = marrowvane_core::probe::Latency{nan, inf, -inf, nan, uint32_t(rng())};
      if (rng() % 2) lt.loss = rng() % 2 ? nan : 1e300;
      if (rng() % 2) lt.download = marrowvane_core::probe::Rate{inf, 0, 0};
      if (rng() % 2) lt.upload = marrowvane_core::probe::Rate{-1e20, 0, 0};
      if (rng() % 2) lt.direct = rng() % 2 == 0;
      if (rng() % 2) lt.error = text(30);
      lt.started_ms = rng();
      v.status.link_tests[id()] = lt;
    }
    if (rng() % 2) v.status.connected[id()] = marrowvane_core::rows::Link{};
    if (rng() % 2) {
      auto log = std::make_shared<marrowvane_core::history::Log>();
      for (size_t i = rng() % 30; i > 0; --i) {
        marrowvane_core::history::Session s;
        s.peer = id();
        s.name = text(20);
        s.started = rng();
        if (rng() % 2) s.ended = s.started + rng();
        if (rng() % 2) s.ended_as = static_cast<marrowvane_core::history::Ending>(rng() % 10);
        log->sessions.push_back(s);
      }
      v.status.connection_history = ipc::Shared<marrowvane_core::history::Log>(log);
    }
    // Notices.
    if (rng() % 3 == 0) v.status.action_error = ipc::ActionError{static_cast<ipc::ActionError::Kind>(rng() % 3), text(40)};
    v.status.crashes_waiting = rng() % 3;
    for (size_t i = rng() % 3; i > 0; --i) v.status.plugged_phones.push_back({text(8), text(20)});
    if (rng() % 3 == 0) v.status.cable_failed = ipc::CableFailure{text(20), text(40)};
    // UINT32_MAX shows up in half the mirror entries as an extreme value.
    for (size_t i = rng() % 3; i > 0; --i) v.status.mirroring.push_back(ipc::MirrorEntry{id(), rng() % 2 ? UINT32_MAX : uint32_t(rng()), {}});
    if (rng() % 2) v.status.extended[id()] = std::nullopt;
    if (rng() % 2) v.status.waking[id()] = rng();
    if (rng() % 2) {
      marrowvane_core::engine::Nudge nudge;
      nudge.name = text(20);
      nudge.count = rng();
      nudge.progress = rng() % 2 ? nan : (rng() % 2 ? inf : -inf);
      if (rng() % 2) nudge.id = id();
      nudge.ready = rng() % 2;
      v.engine.nudge = nudge;
    }
    for (size_t i = rng() % 4; i > 0; --i) {
      ipc::Note note;
      note.from = id();
      note.key = text(4);
      note.app = text(10);
      note.title = text(20);
      note.body = f == 13 ? std::string(65536, 'n') : text(60);
      note.when_ms = rng();
      note.can_reply = rng() % 2;
      v.status.notes.push_back(note);
    }
    // The cards' lines and the set-up steps.
    for (size_t i = rng() % 3; i > 0; --i) {
      // Card entries are keyed by an existing row's id when there are rows, so they attach to
      // drawn cards.
      std::string who = v.rows.empty() ? id() : v.rows[rng() % v.rows.size()].id;
      v.status.desk_peers[who] = static_cast<ipc::Showing>(rng() % 3);
      if (rng() % 2) v.status.secure_input_peers[who] = text(20);
      v.status.input_asks[who] = ipc::InputAsk{rng(), rng() % 2 ? std::optional<std::string>(text(20)) : std::nullopt};
      if (rng() % 2) v.status.removing.insert(who);
      // forget_target is set on the window's App itself, so it can outlive the row it names into
      // later frames.
      if (rng() % 2) win.app.forget_target = who;
      ipc::Placed placed;
      placed.info.id = who;
      placed.info.monitors.resize(rng() % 3);
      for (auto& m : placed.info.monitors) m.rect = {int32_t(rng()), int32_t(rng()), int32_t(rng() % 9000), int32_t(rng() % 9000)};
      v.engine.placed.push_back(placed);
    }
    if (rng() % 4 == 0) {
      Wizard wz;
      wz.step = uint8_t(rng() % 3);
      // About a quarter of the wizards get choice 255, far outside the three choices that are
      // otherwise picked.
      wz.choice = uint8_t(rng() % 4 == 3 ? 255 : rng() % 3);
      win.app.wizard = wz;
      win.app.welcome = rng() % 2 ? std::optional<std::string>("try") : std::nullopt;
    } else {
      win.app.wizard.reset();
    }
    win.core.show(std::move(v));
    win.app.map.selected = id();
    win.app.now_ms = rng();
    // Page, pointer position, clock and map selection are randomised as well, so every page is
    // drawn against these views.
    win.app.page = static_cast<Page>(rng() % 5);
    win.h.move(float(rng() % 900), float(rng() % 700));
    win.frame();
    // A positive vertex count shows that the frame actually drew, not merely that it returned.
    ASSERT_GT(win.h.vertices(), 0);
  }
}

}  // namespace
}  // namespace marrowvane::ui
