/*
 * Checks the computers list and the layout editor's card, first through the pure functions that
 * turn a row into colours, routes, status lines, version texts, detail lines, actions and editor
 * entries, then through a drawn main window where clicks are made by label and read back from the
 * headless trace. The peer, phone and monitor builders give a connected baseline row that each
 * case changes one field at a time. The drawn tests set the view with core.show, draw frames,
 * click, and compare the requests the core recorded with the app state left behind. Several steps
 * need an extra frame because a menu or submenu only appears in the frame after the click or hover
 * that opens it.
 */
#include "app/ui/views/computers.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <tuple>
#include <vector>

#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/main_window.h"
#include "core/identity.h"

namespace marrowvane::ui::computers {
namespace {

using mc::rows::Row;
using Window = marrowvane_test::MainWindow;

// Only the rectangle is set, placed at the origin; every other monitor field keeps its default.
mc::device::Monitor monitor(int32_t w, int32_t h) {
  mc::device::Monitor m;
  m.rect = {0, 0, w, h};
  return m;
}

// The baseline: online, let in by hand, a Linux device record with one 1920×1080 monitor, and a
// direct link. Tests reset or flip single fields from here, so an expectation follows from the one
// field changed.
Row peer(std::string id, std::string name) {
  Row r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.online = true;
  r.trust = mc::rows::Trust::ByHand;
  r.info = mc::device::DeviceInfo{};
  // The device record carries the same id as the row.
  r.info->id = r.id;
  r.info->os = mc::device::Os::Linux;
  r.info->monitors = {monitor(1920, 1080)};
  r.link = mc::rows::Link{};
  r.link->direct = true;
  return r;
}

// A phone: no monitors of its own, one shared screen.
Row phone(std::string id) {
  Row r = peer(std::move(id), "Pocket");
  // With its monitors cleared the phone counts as having none, and its shared screen is the only
  // thing to watch.
  r.info->monitors.clear();
  r.info->shared_screens = {monitor(1080, 2400)};
  return r;
}

// Reduces actions to their labels, so order and content compare in one expectation.
std::vector<std::string> texts(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.text);
  return out;
}

TEST(ComputerCard, ValuesFollowTheRow) {
  // Fixes the theme, so the expected colours come from the same palette row_values reads.
  set_theme(1);
  const Palette& p = palette();
  // Each case is a state of the row and the colours it should give: online shows success, nearby
  // alone warning, nearby with a refusal danger, a pending request accent, and nothing at all
  // greys both the name and the dot.
  struct Case {
    bool online, nearby, refused, pending;
    Rgba name, dot;
  } cases[] = {
      {true, true, false, false, p.text, p.success},   {false, true, false, false, p.text, p.warning},
      {false, true, true, false, p.text, p.danger},    {false, false, false, true, p.text, p.accent},
      {false, false, false, false, p.text_secondary, p.text_muted},
  };
  for (const auto& c : cases) {
    Row r = peer("a", "A");
    r.online = c.online;
    r.nearby = c.nearby;
    if (c.refused) r.refusal = mc::rows::Refusal{"no", false};
    if (c.pending) r.pending = mc::rows::Pending::Request;
    // The second and third flags pick the pointer tag, the fourth is the id of the computer in
    // control, and the last one gates can_watch, as traced in the checks below.
    RowValues v = row_values(r, false, false, std::nullopt, true);
    // The four flags go into the failure message, so a failing case can be told apart.
    EXPECT_EQ(v.name_colour, c.name) << c.online << c.nearby << c.refused << c.pending;
    EXPECT_EQ(v.dot_colour, c.dot) << c.online << c.nearby << c.refused << c.pending;
  }
  Row r = peer("a", "A");
  // Both flags set read as locked; the third flag alone gives no tag, as the next checks show.
  EXPECT_EQ(row_values(r, true, true, std::nullopt, true).pointer_tag, "Pointer locked here");
  EXPECT_EQ(row_values(r, true, false, std::nullopt, true).pointer_tag, "Pointer here");
  EXPECT_FALSE(row_values(r, false, true, std::nullopt, true).pointer_tag);
  // The controller id matches this row, so exactly one extra line names it; the id "b" gives none.
  auto controlled = row_values(r, false, false, std::string("a"), true);
  ASSERT_EQ(controlled.extra.size(), 1u);
  EXPECT_EQ(controlled.extra[0].text, "A is controlling this computer");
  EXPECT_TRUE(row_values(r, false, false, std::string("b"), true).extra.empty());

  // Routes: no device record over a relay is none; a relay needs mirrors_relayed.
  Row bare = peer("b", "B");
  // With no device record but a direct link the route is still Direct.
  bare.info.reset();
  EXPECT_EQ(row_values(bare, false, false, std::nullopt, true).route, Route::Direct);
  // Over a relay without a device record there is no route, no screen flag and no screen list.
  bare.link->direct = false;
  RowValues bv = row_values(bare, false, false, std::nullopt, true);
  EXPECT_EQ(bv.route, Route::None);
  EXPECT_FALSE(bv.mirroring || bv.takes_screen || bv.extending || bv.no_monitors);
  EXPECT_TRUE(bv.screens.empty());
  Row relayed = phone("c");
  relayed.link->direct = false;
  // A phone over a relay can only be watched once it reports mirrors_relayed.
  EXPECT_FALSE(row_values(relayed, false, false, std::nullopt, true).can_watch);
  relayed.info->mirrors_relayed = true;
  RowValues rv = row_values(relayed, false, false, std::nullopt, true);
  EXPECT_EQ(rv.route, Route::Relay);
  EXPECT_TRUE(rv.relayed && rv.can_watch);
  // A cable wins over the relay when both are set.
  relayed.link->cable = true;
  EXPECT_EQ(row_values(relayed, false, false, std::nullopt, true).route, Route::Cable);
  // A false last argument turns can_watch off even when the route would allow it.
  EXPECT_FALSE(row_values(relayed, false, false, std::nullopt, false).can_watch);

  Row two = phone("d");
  // Screens are numbered from zero, so the added 800×600 is number 1, and the phone still has no
  // monitors of its own.
  two.info->shared_screens.push_back(monitor(800, 600));
  RowValues tv = row_values(two, false, false, std::nullopt, true);
  ASSERT_EQ(tv.screens.size(), 2u);
  EXPECT_EQ(tv.screens[1].number, 1u);
  EXPECT_EQ(tv.screens[1].width, 800u);
  EXPECT_TRUE(tv.no_monitors);
}

TEST(ComputerCard, StatusLinesAndTheVersionRule) {
  set_theme(1);
  const Palette& p = palette();
  ipc::View view = ipc::View::start();
  Row r = peer("a", "Attic");
  // A plain desktop on the desk gives no line.
  view.status.desk_peers["a"] = ipc::Showing::desktop;
  EXPECT_TRUE(status_lines_of(r, view).empty());
  view.status.desk_peers["a"] = ipc::Showing::lock_screen;
  r.online = false;  // the desk and the held keys do not depend on being online
  view.status.secure_input_peers["a"] = "Terminal";
  // Two lines in this order: the lock state first, then the app holding the keys.
  auto lines = status_lines_of(r, view);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].headline, "Attic is locked");
  EXPECT_EQ(lines[1].headline, "Keys are held by Terminal on Attic");
  view.status.desk_peers["a"] = ipc::Showing::prompt;
  // A prompt on the desk reads as a request for administrator rights.
  EXPECT_EQ(status_lines_of(r, view)[0].headline, "Attic is asking for administrator rights");
  view.status.desk_peers.clear();
  view.status.secure_input_peers.clear();

  // The missing layout only for a connected computer.
  view.engine.local.keyboard_languages = {"de-DE"};
  view.engine.peers["a"].keyboard_languages = {"en-US"};
  // Local German against remote US English: no line while offline, and once online the line names
  // the local layout the peer lacks.
  EXPECT_TRUE(status_lines_of(r, view).empty());
  r.online = true;
  ASSERT_EQ(status_lines_of(r, view).size(), 1u);
  EXPECT_EQ(status_lines_of(r, view)[0].headline, "Has no German keyboard layout");
  view.engine.peers.clear();

  // An ask without a refusal is no line; a refusal is, capitalised.
  view.status.input_asks["a"] = ipc::InputAsk{5, std::nullopt};
  // An ask that has not been refused gives no line.
  EXPECT_TRUE(status_lines_of(r, view).empty());
  view.status.input_asks["a"].refused = "turned off on the phone";
  // A refusal reason is shown with its first letter raised.
  EXPECT_EQ(status_lines_of(r, view).at(0).headline, "Turned off on the phone");
  view.status.input_asks.clear();

  // A refusal whose flag is true is prefixed as turned away by this computer and drawn in the
  // danger colour; with false, only the raised reason shows.
  r.refusal = mc::rows::Refusal{"blocked", true};
  EXPECT_EQ(status_lines_of(r, view).at(0).headline, "This computer turned it away: blocked");
  EXPECT_EQ(status_lines_of(r, view).at(0).colour, p.danger);
  r.refusal = mc::rows::Refusal{"not trusted", false};
  EXPECT_EQ(status_lines_of(r, view).at(0).headline, "Not trusted");

  // The version rule.
  std::string other = "Update Marrowvane on Attic to connect", here = "Update Marrowvane here to connect",
              both = "Update Marrowvane on both to connect";
  // A Skew holds the two optional numbers and the two app versions. When both numbers are known,
  // the lower side must update; when they are equal the app versions decide. For example, 4
  // against 4 with 1.2.0 there and 1.3.0 here tells Attic to update. With their number unknown, a
  // newer app there means update here, and an equal, unreadable or missing app means both.
  struct Case {
    std::optional<uint16_t> theirs;
    uint16_t ours;
    std::optional<std::string> their_app;
    std::string our_app;
    std::string text;
  } cases[] = {
      {std::nullopt, 4, "1.2.0", "1.2.0", both},  {4, 4, "1.2.0", "1.3.0", other},  {3, 4, "9.0.0", "1.0.0", other},
      {5, 4, "1.0.0", "9.0.0", here},             {std::nullopt, 4, "1.4.0", "1.3.0", here},
      {std::nullopt, 4, "banana", "1.3.0", both}, {std::nullopt, 4, std::nullopt, "1.3.0", both},
  };
  for (const auto& c : cases) {
    mc::rows::Skew skew{c.theirs, c.ours, c.their_app, c.our_app};
    // The first text is the headline; the app versions go into the message to mark the case.
    EXPECT_EQ(version_texts(skew, "Attic").first, c.text) << c.their_app.value_or("-") << " " << c.our_app;
  }
  // Without an app version from the peer the hint says "Another Marrowvane"; with one it names the
  // version there.
  EXPECT_EQ(version_hint({std::nullopt, 1, std::nullopt, "1.3.0"}), "Another Marrowvane there, 1.3.0 here");
  EXPECT_EQ(version_hint({std::nullopt, 1, "1.2.0", "1.3.0"}), "Marrowvane 1.2.0 there, 1.3.0 here");
  // The second text is the explanation sentence.
  EXPECT_EQ(version_texts({std::nullopt, 1, std::nullopt, "1"}, "x").second,
            "These two run versions of Marrowvane that cannot talk to each other.");
}

TEST(ComputerCard, DetailsLines) {
  Row r = peer("a", "A");
  // The key line uses the short form of the row id and comes last in every list below.
  std::string key = "Key " + std::string(mc::identity::short_("a"));
  // An empty app version gives no version line, and trust set by hand reads as let in here.
  r.info->app_version = "";
  EXPECT_EQ(details_lines(r), (std::vector<std::string>{"Let in on this computer", key}));
  // Trust through another computer changes the first line, and the version line sits between trust
  // and key.
  r.trust = mc::rows::Trust::ViaPeer;
  r.info->app_version = "2.1.0";
  EXPECT_EQ(details_lines(r), (std::vector<std::string>{"Introduced by another computer", "Marrowvane 2.1.0", key}));
  // With neither trust nor device record only the key is left.
  r.trust.reset();
  r.info.reset();
  EXPECT_EQ(details_lines(r), (std::vector<std::string>{key}));
}

TEST(ComputerCard, ActionButtons) {
  ipc::View view = ipc::View::start();
  // Builds row values with fixed flags and reads actions against the shared view, which later
  // steps change. Here shown is the peer and screen already watched in this window, and now is in
  // milliseconds, 100,000 unless given.
  auto actions = [&](const Row& r, std::optional<std::pair<std::string, uint32_t>> shown = std::nullopt,
                     uint64_t now = 100'000) {
    return actions_of(r, row_values(r, false, false, std::nullopt, true), view, shown, now);
  };
  // A phone with one screen on a direct link: a plain "Watch" that asks the phone, and its input.
  Row p = phone("ph");
  // A phone with one screen on a direct link offers Watch and then its input button.
  auto a = actions(p);
  ASSERT_EQ(texts(a), (std::vector<std::string>{"Watch", "Mouse & keyboard"}));
  EXPECT_EQ(a[0].hover, "Ask for the phone's screen. Its owner agrees on the phone.");
  EXPECT_EQ(a[0].kind, Action::Kind::Button);
  // Shown in this window already: "Show".
  EXPECT_EQ(actions(p, std::make_pair(std::string("ph"), 0u))[0].text, "Show");
  // Two screens over a relay: the menu button with the relayed hover text.
  p.info->shared_screens.push_back(monitor(10, 10));
  // A second screen over a relay with mirrors_relayed turns Watch into the screen menu with the
  // relay hover; without mirrors_relayed Watch is dropped entirely.
  p.info->mirrors_relayed = true;
  p.link->direct = false;
  a = actions(p);
  EXPECT_EQ(a[0].kind, Action::Kind::WatchMenu);
  EXPECT_EQ(a[0].hover, "Through the meeting point: a smaller, slower picture until a direct path is found");
  p.info->mirrors_relayed = false;
  EXPECT_EQ(texts(actions(p)), (std::vector<std::string>{"Mouse & keyboard"}));

  // The input ask: recent below 75,001 ms, a refusal shows the button at once.
  Row q = phone("q");
  // An ask stamped at 100,000 ms with no refusal yet.
  view.status.input_asks["q"] = ipc::InputAsk{100'000, std::nullopt};
  // It counts as asked up to 75,000 ms later: 174,000 and 175,000 still show it, 175,001 brings
  // the button back. A clock before the stamp also counts as asked.
  EXPECT_EQ(texts(actions(q, std::nullopt, 174'000)).back(), "Asked on the phone");
  EXPECT_EQ(texts(actions(q, std::nullopt, 175'000)).back(), "Asked on the phone");
  EXPECT_EQ(texts(actions(q, std::nullopt, 175'001)).back(), "Mouse & keyboard");
  EXPECT_EQ(texts(actions(q, std::nullopt, 50'000)).back(), "Asked on the phone");  // from the future
  view.status.input_asks["q"].refused = "no";
  // A refusal ends the ask at once, only 1 ms after it was made.
  EXPECT_EQ(texts(actions(q, std::nullopt, 100'001)).back(), "Mouse & keyboard");
  // A phone that already takes input has no such button.
  view.engine.peers["q"].accepts_input = true;
  // With the phone taking input already, only Watch is left.
  EXPECT_EQ(texts(actions(q)), (std::vector<std::string>{"Watch"}));

  // Use as a screen: only with Labs shown or already extended.
  Row t = phone("t");
  // A phone that takes a screen and already has input still shows only Watch until one of the
  // conditions below holds.
  t.info->takes_screen = true;
  view.engine.peers["t"].accepts_input = true;
  EXPECT_EQ(texts(actions(t)), (std::vector<std::string>{"Watch"}));
  // An entry in extended, even with no value, shows the note that it is a screen of this
  // computer's.
  view.status.extended["t"] = std::nullopt;
  EXPECT_EQ(texts(actions(t)), (std::vector<std::string>{"Watch", "a screen of this computer's"}));
  view.status.extended.clear();
  // With one forwards entry in the config the button reads Use as a screen.
  view.config.forwards.push_back({});
  EXPECT_EQ(texts(actions(t)), (std::vector<std::string>{"Watch", "Use as a screen"}));
  // A pending invite changes that button's text to asked to be a screen.
  view.status.extend_invites["t"] = 1;
  EXPECT_EQ(texts(actions(t)).back(), "asked to be a screen");

  // Wake: paired, away, with wake entries.
  Row w = peer("w", "W");
  // Away and unlinked, with one wake entry, the computer offers only Wake. When no entry is wired,
  // the hover warns that Wi-Fi seldom wakes a computer.
  w.online = false;
  w.link.reset();
  w.info->wake.resize(1);
  a = actions(w);
  ASSERT_EQ(texts(a), (std::vector<std::string>{"Wake"}));
  EXPECT_EQ(a[0].hover, "Send it a wake-up on its network. It is only on Wi-Fi, which hardly ever wakes a computer.");
  // A wired entry changes the hover to the wording about computers connected to it.
  w.info->wake[0].wired = true;
  EXPECT_NE(actions(w)[0].hover.find("from the computers connected"), std::string::npos);
  // While a wake is in progress the button is replaced by Waking….
  view.status.waking["w"] = 1;
  EXPECT_EQ(texts(actions(w)), (std::vector<std::string>{"Waking…"}));

  // Pairing.
  Row n = peer("n", "N");
  // An untrusted computer that is nearby but offline offers an accented Pair.
  n.online = false;
  n.link.reset();
  n.trust.reset();
  n.nearby = true;
  a = actions(n);
  ASSERT_EQ(texts(a), (std::vector<std::string>{"Pair"}));
  EXPECT_TRUE(a[0].accent);
  // A needed update removes Pair, leaving no actions.
  n.needs_update = mc::rows::Skew{};
  EXPECT_TRUE(actions(n).empty());
  n.needs_update.reset();
  // A request of ours pending shows Cancel; when the other side is asking, nothing is shown here.
  n.pending = mc::rows::Pending::Request;
  EXPECT_EQ(texts(actions(n)), (std::vector<std::string>{"Cancel"}));
  n.pending = mc::rows::Pending::Asking;
  EXPECT_TRUE(actions(n).empty());
  // A trusted computer that is away and not nearby but dropped us offers Pair again.
  Row d = peer("d", "D");
  d.online = false;
  d.nearby = false;
  d.link.reset();
  d.dropped_us = true;
  EXPECT_EQ(texts(actions(d)), (std::vector<std::string>{"Pair"}));
}

// The card's buttons, prompts and menus through the drawn window.
TEST(ComputerCard, ForgetAndAccountPrompts) {
  // A drawn main window: core.show sets the view, frame draws, click acts by label, t() is the
  // trace, and core.requests() lists what was sent.
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(peer("a", "Attic"));
  win.core.show(v);
  win.frame();
  struct Case {
    std::string button;
    std::optional<ipc::Reach> reach;
  } cases[] = {{"Forget everywhere", ipc::Reach::Everywhere}, {"Only here", ipc::Reach::Here}, {"Keep it", std::nullopt}};
  for (const auto& c : cases) {
    // Clears the recorded requests, so each case counts only its own.
    win.core.forget_requests();
    win.click("More");
    win.frame();
    // The prompt opens only from the More menu, which needs a frame to appear after its click.
    win.click("Forget…");
    ASSERT_TRUE(win.t().find("Forget Attic?")) << c.button;
    EXPECT_FALSE(win.t().find("Take Attic off your account?"));
    win.click(c.button);
    // Whatever is chosen, the forget target is cleared.
    EXPECT_FALSE(win.app.forget_target);
    if (c.reach) {
      ASSERT_EQ(win.core.requests().size(), 1u) << c.button;
      EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::Unpair{.id = "a", .reach = *c.reach}));
    } else {
      EXPECT_TRUE(win.core.requests().empty());
    }
    win.frame();
    EXPECT_FALSE(win.t().find("Forget Attic?"));
  }
  // Through the account, signed in: the account prompt; signed out: the forget prompt.
  win.core.forget_requests();
  // Trust through the account while signed in gives the account prompt with one Remove it choice,
  // which removes everywhere. Setting forget_target opens the prompt without going through the
  // menu.
  win.core.edit().rows[0].trust = mc::rows::Trust::ViaAccount;
  win.core.edit().account.state = ipc::AccountState::SignedIn;
  win.app.forget_target = "a";
  win.frame();
  EXPECT_TRUE(win.t().find("Take Attic off your account?"));
  EXPECT_FALSE(win.t().find("Only here"));
  win.click("Remove it");
  ASSERT_EQ(win.core.requests().size(), 1u);
  EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::Unpair{.id = "a", .reach = ipc::Reach::Everywhere}));
  // Signed out, the same row falls back to the ordinary forget prompt.
  win.core.edit().account.state = ipc::AccountState::SignedOut;
  win.app.forget_target = "a";
  win.frame();
  EXPECT_TRUE(win.t().find("Forget Attic?"));
  // Being taken off the account hides both the prompt and the buttons.
  win.core.edit().status.removing.insert("a");
  win.frame();
  EXPECT_TRUE(win.t().find("Taking it off your account…"));
  EXPECT_FALSE(win.t().find("Forget Attic?"));
}

TEST(ComputerCard, UpdateAskAndActionSlotsSendTheirRequests) {
  Window win;
  ipc::View v = ipc::View::start();
  Row old = peer("o", "Old");
  // An older computer shows its version line, but the update button waits for updates_when_asked.
  old.older = true;
  old.info->app_version = "0.9.0";
  v.rows.push_back(old);
  Row ph = phone("ph");
  ph.online = true;
  v.rows.push_back(ph);
  Row n = peer("n", "Near");
  n.online = false;
  n.link.reset();
  n.trust.reset();
  n.nearby = true;
  v.rows.push_back(n);
  v.status.screen_decode = ipc::Readiness::ready();
  win.app.watch_in_own_window = true;  // watching leaves the list in view
  win.core.show(v);
  win.frame();
  ASSERT_TRUE(win.t().find("Runs an older Marrowvane, 0.9.0"));
  EXPECT_FALSE(win.t().find("Ask it to update"));  // it does not update when asked
  win.core.edit().rows[0].info->updates_when_asked = true;
  win.frame();
  // Four clicks in a row; the requests come back in click order, and the phone's Watch asks for
  // screen 0.
  win.click("Ask it to update");
  win.click("Watch");
  win.click("Mouse & keyboard");
  win.click("Pair");
  ASSERT_EQ(win.core.requests().size(), 4u);
  EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::AskToUpdate{"o"}));
  EXPECT_EQ(win.core.requests()[1], ipc::Request(ipc::Request::Watch{.peer = "ph", .monitor = 0}));
  EXPECT_EQ(win.core.requests()[2], ipc::Request(ipc::Request::AskInput{"ph"}));
  EXPECT_EQ(win.core.requests()[3], ipc::Request(ipc::Request::RequestPairing{"n"}));
  // Once the id has an entry in asked_to_update, a status line replaces the button.
  win.core.edit().status.asked_to_update["o"] = 1;
  win.frame();
  EXPECT_TRUE(win.t().find("Asked to look for an update"));
  EXPECT_FALSE(win.t().find("Ask it to update"));
  // Groups, each titled once, in the rows' order.
  std::vector<std::string> sections;
  // Collects section titles from the trace: the two online rows share one CONNECTED title and the
  // nearby one is under ON THIS NETWORK.
  for (const auto& i : win.t().items()) {
    if (i.kind == "section") sections.push_back(i.text);
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"CONNECTED", "ON THIS NETWORK"}));
  // Watched in the main window: the page follows the watch.
  win.app.watch_in_own_window = false;
  // Watching in the main window switches the page and records the watched id.
  win.click("Watch");
  EXPECT_EQ(win.app.page, Page::Watch);
  EXPECT_EQ(win.app.watched, "ph");
}

TEST(ComputerCard, ScreensMenuAndNewScreenOnlyWithLabs) {
  Window win;
  ipc::View v = ipc::View::start();
  Row r = peer("m", "Mac");
  // Mirroring with two monitors makes Watch open a screen menu. Entries count from 1 in their
  // labels, while the request uses a zero-based index, so Screen 2 sends monitor 1.
  r.info->mirroring = true;
  r.info->extending = true;
  r.info->monitors.push_back(monitor(2560, 1440));
  v.rows.push_back(r);
  v.status.screen_decode = ipc::Readiness::ready();
  win.app.watch_in_own_window = true;
  win.core.show(v);
  win.frame();
  win.click("Watch");
  win.frame();
  EXPECT_TRUE(win.t().find("Screen 1 · 1920×1080"));
  // New screen stays hidden until Labs are on, even though the computer extends.
  EXPECT_FALSE(win.t().find("New screen"));
  win.click("Screen 2 · 2560×1440");
  ASSERT_EQ(win.core.requests().size(), 1u);
  EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::Watch{.peer = "m", .monitor = 1}));
  win.frame();
  EXPECT_FALSE(win.t().find("Screen 1 · 1920×1080"));  // the menu closed
  // With Labs on, the same menu offers New screen, which sends Extend.
  win.core.edit().config.labs = true;
  win.click("Watch");
  win.frame();
  win.click("New screen");
  EXPECT_EQ(win.core.requests().back(), ipc::Request(ipc::Request::Extend{"m"}));
}

// The menu behind "More" for a phone, by what the phone is now: entries, then their look.
TEST(ComputerMenu, PhoneRowEntries) {
  // Each case sets what the phone is now and the expected menu in order. Files add Send files…
  // only while online. Being away drops Ring, Test connection and Send the clipboard. An untrusted
  // nearby phone has no Forget….
  struct Case {
    const char* what;
    bool online, takes_files, shares_internet, trusted;
    std::vector<std::string> entries;
  } cases[] = {
      {"online", true, false, false, true,
       {"Info", "History", "Ring", "Test connection", "Send the clipboard", "Forget…"}},
      {"takes files", true, true, false, true,
       {"Info", "History", "Ring", "Test connection", "Send the clipboard", "Send files…", "Forget…"}},
      {"away", false, true, false, true, {"Info", "History", "Forget…"}},
      {"away, shares its internet", false, false, true, true,
       {"Info", "History", "Use its internet connection", "Forget…"}},
      {"only seen", true, false, false, false, {"Info", "History", "Ring", "Test connection", "Send the clipboard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window win;
    ipc::View v = ipc::View::start();
    Row p = phone("ph");
    p.info->os = mc::device::Os::Unknown;
    p.online = c.online;
    // Going offline also drops the link, so the row is away.
    if (!c.online) p.link.reset();
    p.info->takes_files = c.takes_files;
    p.info->shares_internet = c.shares_internet;
    if (!c.trusted) {
      p.trust.reset();
      p.nearby = true;
    }
    v.rows.push_back(p);
    win.core.show(v);
    win.frame();
    win.click("More");
    win.frame();
    std::vector<std::string> entries;
    std::vector<const Item*> items;
    for (const auto& i : win.t().items()) {
      // Entries of kind menu open a submenu, such as History; only plain menu items go into the
      // layout check.
      if (i.kind == "menu" || i.kind == "menu item") {
        entries.push_back(i.text);
        if (i.kind == "menu item") items.push_back(&i);
      }
    }
    EXPECT_EQ(entries, c.entries);
    // Menu entries, not framed buttons: one column as wide as the menu.
    ASSERT_FALSE(items.empty());
    for (const Item* i : items) {
      // A shared left edge and no button of the same text mean a single column of menu entries.
      EXPECT_EQ(i->rect.x0, items[0]->rect.x0);
      EXPECT_FALSE(win.t().find(i->text, "button")) << i->text;
    }
  }
}

TEST(ComputerMenu, PhoneFilesWaitForThePickerAndEntriesClose) {
  Window win;
  ipc::View v = ipc::View::start();
  Row p = phone("ph");
  p.info->takes_files = true;
  v.rows.push_back(p);
  win.core.show(v);
  win.frame();
  win.click("More");
  win.frame();
  // Send files… only records which phone the picker is for; nothing is sent yet.
  win.click("Send files…");
  EXPECT_TRUE(win.core.requests().empty()) << "nothing goes before files are chosen";
  EXPECT_EQ(win.app.files_for, "ph");
  // The next frame shows the menu closed after the entry was taken.
  win.frame();
  EXPECT_FALSE(win.t().find("Send the clipboard")) << "the menu closed";
  win.click("More");
  win.frame();
  // Send the clipboard sends its request straight away.
  win.click("Send the clipboard");
  EXPECT_EQ(win.core.requests(), (std::vector<ipc::Request>{ipc::Request::SendClipboard{"ph"}}));
}

// The card's More menu closes the ways a menu does: Escape closes it with its open submenu, and
// a second click on More closes it, after which the next click is taken.
TEST(ComputerMenu, EscapeAndASecondClickOnMoreCloseIt) {
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(peer("a", "Attic"));
  win.core.show(v);
  win.frame();
  win.click("More");
  win.frame();
  ASSERT_TRUE(win.t().find("Ring"));
  // Escape goes through the headless driver with the window's draw-and-send step.
  win.h.escape(win.draw_and_send);
  win.frame();
  EXPECT_FALSE(win.t().find("Ring")) << "Escape closed the menu";

  win.click("More");
  win.frame();
  const Item* history = win.t().find("History", "menu");
  ASSERT_TRUE(history);
  // Hovering History opens its submenu; the check comes after two frames.
  win.h.move(history->rect.cx(), history->rect.cy());
  win.frame();
  win.frame();
  ASSERT_TRUE(win.t().find("All connections…", "button")) << "the submenu opened";
  // One Escape closes the submenu and the menu beneath it.
  win.h.escape(win.draw_and_send);
  win.frame();
  EXPECT_FALSE(win.t().find("All connections…", "button")) << "Escape closed the submenu";
  EXPECT_FALSE(win.t().find("Ring")) << "and the menu under it";

  win.click("More");
  win.frame();
  ASSERT_TRUE(win.t().find("Ring"));
  // A second click on More closes the menu, and the third click opens it again.
  win.click("More");
  win.frame();
  EXPECT_FALSE(win.t().find("Ring")) << "the second click closed the menu";
  win.click("More");
  win.frame();
  EXPECT_TRUE(win.t().find("Ring")) << "the click after it opened the menu again";
}

// Opens the card's More menu and points at its History entry, which opens that panel.
void point_at_history(Window& win) {
  win.frame();
  win.click("More");
  win.frame();
  const Item* history = win.t().find("History", "menu");
  // A fatal assertion here only leaves this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(history);
  win.h.move(history->rect.cx(), history->rect.cy());
}

TEST(ComputerCard, InfoAndHistoryMenus) {
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(peer("a", "Attic"));
  // A fixed clock, so the test's own history lines use the same time the window does.
  win.app.now_ms = 10'000'000;
  win.core.show(v);
  ASSERT_NO_FATAL_FAILURE(point_at_history(win));
  // Two frames let the hover open the History panel.
  win.frame();
  win.frame();
  EXPECT_TRUE(win.t().find("No connections to it kept yet"));
  // Eight sessions: five lines shown.
  auto log = std::make_shared<mc::history::Log>();
  // Eight sessions 100,000 ms apart, each 50,000 ms long, all ending well before now_ms.
  for (int i = 0; i < 8; ++i) {
    mc::history::Session s;
    s.peer = "a";
    s.name = "Attic";
    s.started = 1'000'000 + i * 100'000;
    s.ended = s.started + 50'000;
    log->sessions.push_back(s);
  }
  win.core.edit().status.connection_history = ipc::Shared<mc::history::Log>(log);
  win.frame();
  EXPECT_FALSE(win.t().find("No connections to it kept yet"));
  // The history function itself gives eight lines, while the menu draws only five.
  auto lines = mc::history::lines(*log, std::string("a"), win.app.now_ms);
  ASSERT_EQ(lines.size(), 8u);
  // Every session ended the same way: the count of that ending is the count of lines drawn.
  size_t drawn = 0;
  // All sessions end alike, so counting items with the first line's ending counts the lines drawn.
  for (const auto& i : win.t().items()) drawn += i.text == lines[0].end;
  EXPECT_EQ(drawn, 5u);
  win.click("All connections…");
  EXPECT_EQ(win.app.page, Page::Connections);
}

// The ending after a long list of uses stays on one line: the menu takes the width of its lines.
TEST(ComputerCard, TheHistoryMenuGivesTheEndingItsWidth) {
  Window win;
  ipc::View v = ipc::View::start();
  v.rows.push_back(peer("a", "Attic"));
  auto log = std::make_shared<mc::history::Log>();
  mc::history::Session s;
  s.peer = "a";
  s.name = "Attic";
  s.started = 9'000'000;
  // Five uses of 60 s each make the uses text long enough to test the width.
  for (auto kind : {mc::history::Kind::pointer_out, mc::history::Kind::pointer_in, mc::history::Kind::watch_out,
                    mc::history::Kind::watch_in, mc::history::Kind::internet_out})
    s.used.push_back({.kind = kind, .secs = 60});
  log->sessions.push_back(s);
  v.status.connection_history = ipc::Shared<mc::history::Log>(log);
  win.app.now_ms = 10'000'000;
  win.core.show(v);
  ASSERT_NO_FATAL_FAILURE(point_at_history(win));
  // Four frames open the submenu and let it settle on its width.
  for (int i = 0; i < 4; ++i) win.frame();
  const Item* used = win.t().find(mc::history::lines(*log, std::string("a"), win.app.now_ms)[0].used);
  // The menu is drawn after the card: its ending is the last "Connected".
  const Item* ending = nullptr;
  for (const auto& i : win.t().items())
    if (i.text == "Connected") ending = &i;
  ASSERT_TRUE(used);
  ASSERT_TRUE(ending);
  // An ending under twice the height of the uses line is on one line, and the same top means it
  // stands beside them.
  EXPECT_LT(ending->rect.height(), 2 * used->rect.height()) << "the ending is wrapped";
  EXPECT_FLOAT_EQ(ending->rect.y0, used->rect.y0) << "the ending stands beside the uses";
}

TEST(ComputerCard, BatteryGauge) {
  struct Case {
    uint8_t level;
    bool charging;
    std::string hover;
    float bar;
  } cases[] = {{150, false, "Battery 100 %", 26}, {0, false, "Battery 0 %", 0}, {10, true, "Battery 10 %, charging", 9},
               {50, false, "Battery 50 %", 13}};
  for (const auto& c : cases) {
    Window win;
    ipc::View v = ipc::View::start();
    Row r = peer("a", "Attic");
    r.info->battery = c.level;
    r.info->charging = c.charging;
    v.rows.push_back(r);
    win.core.show(v);
    win.frame();
    // The gauge's label is the level capped at 100.
    const Item* gauge = win.t().find(std::to_string(std::min<int>(c.level, 100)), "battery");
    ASSERT_TRUE(gauge) << int(c.level);
    EXPECT_EQ(gauge->hover, c.hover);
    EXPECT_FLOAT_EQ(gauge->rect.width(), c.bar) << int(c.level);
  }
  set_theme(1);
  const Palette& p = palette();
  struct Step {
    uint8_t level;
    Rgba colour;
  } steps[] = {{20, p.danger}, {21, p.warning}, {50, p.warning}, {51, p.text_secondary}, {80, p.text_secondary},
               {81, p.success}};
  for (const auto& s : steps) {
    Window win;
    ipc::View v = ipc::View::start();
    Row r = peer("a", "Attic");
    r.info->battery = s.level;
    v.rows.push_back(r);
    win.core.show(v);
    win.frame();
    const Item* gauge = win.t().find(std::to_string(s.level), "battery");
    ASSERT_TRUE(gauge);
    EXPECT_EQ(gauge->colour, s.colour) << int(s.level);
  }
}

TEST(ComputerCard, NarrowCardStacksNameAndTail) {
  // The same row drawn 900 and 150 wide.
  Window wide(900, 400), narrow(150, 400);
  for (Window* w : {&wide, &narrow}) {
    ipc::View v = ipc::View::start();
    v.rows.push_back(peer("a", "A rather long computer name for a card"));
    v.rows[0].info->battery = 60;
    w->core.show(v);
    w->frame();
  }
  auto name = [](Window& w) { return w.t().find("A rather long computer name for a card"); };
  ASSERT_TRUE(name(wide) && name(narrow) && wide.t().find("More") && narrow.t().find("More"));
  // Wide: one row, the tail at the right. Narrow: the name is cut and the tail goes below it.
  EXPECT_NEAR(wide.t().find("More")->rect.cy(), name(wide)->rect.cy(), 1);
  EXPECT_GE(narrow.t().find("More")->rect.y0, name(narrow)->rect.y1);
  EXPECT_LT(name(narrow)->rect.width(), name(wide)->rect.width());
  EXPECT_EQ(narrow.t().find("A rather long computer name for a card")->hover,
            "A rather long computer name for a card\nKey " + std::string(mc::identity::short_("a")));
}

TEST(ComputerCard, PlacedRowsSelectAndFileTakersAreDropTargets) {
  Window win;
  ipc::View v = ipc::View::start();
  // Beta has no monitors and does not take files, so only Alpha becomes a drop target.
  v.rows = {peer("a", "Alpha"), peer("b", "Beta")};
  v.rows[1].info->monitors.clear();  // neither screens nor files: no drop target
  ipc::Placed placed;
  // Only Alpha is placed on the desk, so only Alpha can be selected.
  placed.info.id = "a";
  v.engine.placed.push_back(placed);
  win.core.show(v);
  win.frame();
  ASSERT_EQ(win.app.drop_targets.size(), 1u);
  EXPECT_EQ(win.app.drop_targets[0].first, "a");
  const Item* alpha = win.t().find("Alpha");
  const Item* beta = win.t().find("Beta");
  ASSERT_TRUE(alpha && beta);
  // Beside the name, away from every button.
  win.h.click(alpha->rect.x1 + 40, alpha->rect.cy(), win.draw_and_send);
  EXPECT_EQ(win.app.editor.selected, "a");
  EXPECT_EQ(win.app.editor.reveal, "a") << "the editor brings a computer picked in the list into view";
  // Beta is not placed, so clicking it leaves Alpha selected.
  win.h.click(beta->rect.x1 + 40, beta->rect.cy(), win.draw_and_send);
  EXPECT_EQ(win.app.editor.selected, "a");  // not placed
  // Clicking the selected card again clears the selection; no request is sent by any of these
  // clicks.
  win.h.click(alpha->rect.x1 + 40, alpha->rect.cy(), win.draw_and_send);
  EXPECT_FALSE(win.app.editor.selected);
  EXPECT_TRUE(win.core.requests().empty());
}

// The cards' circles have the toolkit's own points, colours and order, at any place and size;
// a clear colour or no radius draws nothing, as there.
TEST(ComputerCard, CirclesAreTheToolkitsCircles) {
  Headless h;
  h.frame([] {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Returns the vertices one callable appends, starting from the count before it ran.
    auto drawn = [&](const std::function<void()>& draw) {
      const int from = dl->VtxBuffer.Size;
      draw();
      std::vector<std::tuple<float, float, ImU32>> out;
      for (int i = from; i < dl->VtxBuffer.Size; ++i) {
        out.emplace_back(dl->VtxBuffer[i].pos.x, dl->VtxBuffer[i].pos.y, dl->VtxBuffer[i].col);
      }
      return out;
    };
    struct Case {
      ImVec2 centre;
      float radius;
      ImU32 colour;
    } cases[] = {{{40.5f, 31.25f}, 3.5f, IM_COL32(10, 200, 30, 255)},
                 {{217.3f, 90.8f}, 1.4f, IM_COL32(200, 200, 200, 128)},
                 {{600, 400}, 25, IM_COL32(1, 2, 3, 255)},
                 {{50, 50}, 0, IM_COL32(1, 2, 3, 255)},
                 {{50, 50}, 3, IM_COL32(1, 2, 3, 0)}};
    for (const Case& c : cases) {
      // The toolkit's filled circle at 8 and 12 segments is the reference; filled_circle with the
      // same count must match it vertex for vertex.
      auto toolkit8 = drawn([&] { dl->AddCircleFilled(c.centre, c.radius, c.colour, 8); });
      auto toolkit12 = drawn([&] { dl->AddCircleFilled(c.centre, c.radius, c.colour, 12); });
      EXPECT_EQ(drawn([&] { filled_circle<8>(dl, c.centre, c.radius, c.colour); }), toolkit8) << c.radius;
      EXPECT_EQ(drawn([&] { filled_circle<12>(dl, c.centre, c.radius, c.colour); }), toolkit12) << c.radius;
      // The toolkit draws nothing for a zero radius or a fully clear colour, so the matches above
      // also cover those cases.
      EXPECT_EQ(toolkit8.empty(), c.radius == 0 || (c.colour & IM_COL32_A_MASK) == 0);
    }
  });
}

// A page drawn again from the same view draws the same: what a card's box keeps from one frame
// to the next (its layers' room) carries none of the last frame's shapes.
TEST(ComputerCard, TheSamePageDrawsTheSameEachFrame) {
  Window win(900, 700);
  ipc::View v = ipc::View::start();
  // Six computers, one needing an update and one refused, so the cards differ from one another.
  for (int i = 0; i < 6; ++i) v.rows.push_back(peer("p" + std::to_string(i), "Computer " + std::to_string(i)));
  v.rows[1].needs_update = mc::rows::Skew{};
  v.rows[2].refusal = mc::rows::Refusal{};
  v.rows[2].refusal->reason = "not allowed here";
  win.core.show(v);
  // Draws a frame and collects every vertex of every draw list.
  auto vertices = [&] {
    win.frame();
    std::vector<std::tuple<float, float, ImU32>> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& d : data->CmdLists[l]->VtxBuffer) out.emplace_back(d.pos.x, d.pos.y, d.col);
    }
    return out;
  };
  // The first frame sizes the cards it has not drawn before.
  vertices();
  // The second frame is the baseline, and the next two frames must repeat it exactly.
  const auto first = vertices();
  // The refusal reason shows with its first letter raised.
  ASSERT_TRUE(win.t().find("Not allowed here"));
  EXPECT_EQ(vertices(), first);
  EXPECT_EQ(vertices(), first);
}

TEST(EditorCard, EntriesByCase) {
  ipc::View view = ipc::View::start();
  view.status.screen_decode = ipc::Readiness::ready();
  // Separators become "--" so the order of entries can be compared as text.
  auto entries = [&](const EditorComputer& c, uint64_t now = 100'000) {
    std::vector<std::string> out;
    for (const auto& e : editor_entries(c, view, true, now)) {
      out.push_back(e.kind == EditorEntry::Kind::Separator ? "--" : e.text);
    }
    return out;
  };
  EditorComputer self{{}, true, true};
  // This card shows where the pointer is; while the pointer is remote on pc it offers Bring
  // pointer home instead.
  EXPECT_EQ(entries(self), (std::vector<std::string>{"The pointer is here"}));
  view.engine.mode.kind = mc::engine::Mode::Kind::Remote;
  view.engine.mode.target = "pc";
  EXPECT_EQ(entries(self), (std::vector<std::string>{"Bring pointer home"}));

  EditorComputer pc;
  pc.info.id = "pc";
  pc.info.monitors = {monitor(1920, 1080)};
  pc.online = true;
  // A directly linked computer that holds the pointer shows Bring pointer home, a separator and
  // Ring.
  view.status.connected["pc"].direct = true;
  EXPECT_EQ(entries(pc), (std::vector<std::string>{"Bring pointer home", "--", "Ring"}));
  // With the mode reset it offers Send pointer; mirroring with two monitors adds one Watch entry
  // per screen.
  view.engine.mode = {};
  pc.info.mirroring = true;
  pc.info.monitors.push_back(monitor(1280, 720));
  EXPECT_EQ(entries(pc), (std::vector<std::string>{"Send pointer", "--", "Watch Screen 1 · 1920×1080",
                                                   "Watch Screen 2 · 1280×720", "--", "Ring"}));
  // Without a direct link the Watch entries go and only Ring stays.
  view.status.connected["pc"].direct = false;
  EXPECT_EQ(entries(pc), (std::vector<std::string>{"Send pointer", "--", "Ring"}));

  // A phone: its one shared screen, then its input.
  EditorComputer ph;
  ph.info.id = "ph";
  ph.info.shared_screens = {monitor(1080, 2400)};
  ph.info.takes_screen = true;
  ph.online = true;
  view.status.connected["ph"].direct = true;
  // A ringing phone offers Stop ringing, whose request turns the ring off; its Watch entry carries
  // the phone and screen 0.
  view.status.ringing["ph"] = 1;
  auto list = editor_entries(ph, view, true, 100'000);
  ASSERT_EQ(entries(ph), (std::vector<std::string>{"Watch its screen", "--", "Mouse & keyboard", "--", "Stop ringing"}));
  EXPECT_EQ(list[0].watch, std::make_pair(std::string("ph"), 0u));
  EXPECT_EQ(list[4].request, ipc::Request(ipc::Request::RingPeer{.id = "ph", .on = false}));
  // An ask at 25,000 ms is still shown at 100,000 (75,000 ms later) and lapses at 100,001, the
  // same window as the card; a refusal ends it at once.
  view.status.input_asks["ph"] = ipc::InputAsk{25'000, std::nullopt};
  EXPECT_EQ(entries(ph)[2], "Asked on the phone");
  EXPECT_EQ(entries(ph, 100'001)[2], "Mouse & keyboard");
  view.status.input_asks["ph"].refused = "no";
  EXPECT_EQ(entries(ph)[2], "Mouse & keyboard");
  // Labs bring "Use as a screen"; an extended one keeps its note without them.
  view.config.labs = true;
  ph.info.extending = true;
  EXPECT_EQ(entries(ph), (std::vector<std::string>{"Watch its screen", "Watch a new screen", "--", "Use as a screen",
                                                   "Mouse & keyboard", "--", "Stop ringing"}));
  view.config.labs = false;
  // Extended with Labs off shows the note in place of the input section.
  view.status.extended["ph"] = std::nullopt;
  EXPECT_EQ(entries(ph)[2], "A screen of this computer's");
  // When screen decoding is unsupported the Watch entries go, so the note comes first.
  view.status.screen_decode = ipc::Readiness::unsupported("no");
  EXPECT_EQ(entries(ph)[0], "A screen of this computer's");

  // Away: asleep and known to wake, or just away.
  EditorComputer away;
  // With no row in the view, an away card shows only the note that its place is kept.
  away.info.id = "z";
  away.info.monitors = {monitor(1, 1)};
  EXPECT_EQ(entries(away), (std::vector<std::string>{"Away. Its place on the desk is kept for when it is back."}));
  Row z = peer("z", "Z");
  z.online = false;
  z.info->wake.resize(1);
  // With a row that has a wake entry, it offers Wake from sleep, and while waking it shows the
  // waking note.
  view.rows.push_back(z);
  EXPECT_EQ(entries(away), (std::vector<std::string>{"Wake from sleep"}));
  view.status.waking["z"] = 1;
  EXPECT_EQ(entries(away), (std::vector<std::string>{"Waking… It connects by itself once it is up."}));
}

TEST(EditorCard, ButtonsSendOrFillTheSlotAndClose) {
  // A scripted core supplies the view and the request sink; editor_card returns true when the card
  // should close.
  marrowvane_test::ScriptedCore core;
  ipc::View view = ipc::View::start();
  view.status.screen_decode = ipc::Readiness::ready();
  view.status.connected["ph"].direct = true;
  view.config.labs = true;
  core.show(view);
  EditorComputer ph;
  ph.info.id = "ph";
  ph.info.extending = true;
  ph.online = true;
  EditorSlot slot;
  bool closed = false;
  Headless h;
  auto draw = [&] {
    if (editor_card(ph, core.view(), true, 0, core.sink(), slot)) closed = true;
  };
  h.frame(draw);
  const Item* watch = h.trace().find("Watch a new screen");
  ASSERT_TRUE(watch);
  // Watch a new screen fills the slot's extend id and closes the card without sending a request.
  h.click(*watch, draw);
  EXPECT_TRUE(closed);
  EXPECT_EQ(slot.extend, "ph");
  EXPECT_TRUE(core.requests().empty());
  closed = false;
  const Item* input = h.trace().find("Mouse & keyboard");
  ASSERT_TRUE(input);
  // Mouse & keyboard sends the input ask and also closes the card.
  h.click(*input, draw);
  EXPECT_TRUE(closed);
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::AskInput{"ph"}));
}

}  // namespace
}  // namespace marrowvane::ui::computers
