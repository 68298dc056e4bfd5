#include "app/ui/views/setup.h"

#include <gtest/gtest.h>

#include <tuple>

#include "app/ui/look.h"
#include "app/ui/desk_view.h"
#include "app/ui/main_window.h"
#include "core/identity.h"

namespace marrowvane::ui {
namespace {

namespace mc = marrowvane_core;
using Window = marrowvane_test::MainWindow;

using marrowvane_test::desk_view;

// This computer placed at the origin, a connected "Beta" placed at (x, y).
ipc::View desk(int32_t x, int32_t y) { return desk_view(x, y); }

TEST(SetupState, NeighbourSideAndTestVariable) {
  struct Case {
    int32_t x, y;
    uint8_t side;
  } cases[] = {{1920, 0, 1}, {-1920, 0, 0}, {0, -1080, 2}, {0, 1080, 3}, {1920, 1079, 1}};
  for (const auto& c : cases) {
    SetupState s = setup_state(desk(c.x, c.y));
    ASSERT_EQ(s.neighbour, "Beta");
    EXPECT_EQ(s.side, c.side) << c.x << "," << c.y;
    EXPECT_EQ(s.there.x, c.x);
    ASSERT_TRUE(s.others);
    EXPECT_TRUE(s.others->empty());
  }
  // Online but not placed: no neighbour.
  ipc::View v = desk(1920, 0);
  v.engine.placed.pop_back();
  EXPECT_FALSE(setup_state(v).neighbour);
  // "try" makes one up, 2560 by 1440, to the right and 180 higher.
  SetupState made = setup_state(v, "try");
  EXPECT_EQ(made.neighbour, "Studio");
  EXPECT_EQ(made.there.x, 1920);
  EXPECT_EQ(made.there.y, -180);
  EXPECT_EQ(made.there.w, 2560);
  EXPECT_EQ(made.side, 1);
  // Linux with capture running asks nothing; "permissions" shows what is missing.
  SetupState fine = setup_state(v);
  EXPECT_EQ(fine.input_access, 0);
  EXPECT_FALSE(fine.not_elevated);
  EXPECT_EQ(setup_state(v, "permissions").input_access, 1);
  v.status.capture_running = false;
  EXPECT_EQ(setup_state(v).input_access, 1);
  // The pointer's computer, by the short key when it has no record.
  v.engine.mode.kind = mc::engine::Mode::Kind::Remote;
  v.engine.mode.target = "zz";
  EXPECT_EQ(setup_state(v).pointer_on, std::string(mc::identity::short_("zz")));
}

// A third placed computer is named on the small map as the lists name it: its key beside a
// namesake, the key alone without a name.
TEST(SetupState, OtherComputersOnTheMapCarryTheirNames) {
  ipc::View v = desk(1920, 0);
  for (const auto& [id, name, x] : {std::tuple{"c", "Beta", 3840}, {"n", " ", -1920}, {"s", "Studio", 0}}) {
    ipc::Placed p;
    p.info = marrowvane_test::one_screen(id, name, 1920, 1080);
    p.offset = {x, x == 0 ? 1080 : 0};
    v.engine.placed.push_back(p);
    mc::rows::Row r;
    r.id = id;
    r.name = name;
    v.rows.push_back(r);
  }
  const SetupState s = setup_state(v);
  ASSERT_EQ(s.neighbour, "Beta · key " + std::string(mc::identity::short_("b")));
  ASSERT_TRUE(s.others);
  std::vector<std::string> names;
  for (const auto& o : *s.others) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta · key " + std::string(mc::identity::short_("c")),
                                             std::string(mc::identity::short_("n")), "Studio"}));
  EXPECT_EQ(s.others->front().rect, (mc::geometry::Rect{3840, 0, 1920, 1080}));

  Window win;
  win.core.show(v);
  win.app.wizard = Wizard{};
  win.app.wizard->step = 2;
  win.frame();
  const Item* studio = win.t().find("Studio", "other");
  ASSERT_TRUE(studio) << "the third computer's box carries its name";
  const Item* map = win.t().find("", "setup map");
  ASSERT_TRUE(map);
  EXPECT_TRUE(studio->rect.x0 >= map->rect.x0 && studio->rect.x1 <= map->rect.x1);
}

TEST(SetupState, WelcomeStepAndAutomaticMoves) {
  SetupState s;
  struct Case {
    std::optional<std::string_view> var;
    uint8_t step, choice;
  } cases[] = {{"network", 1, 0}, {"elsewhere", 1, 1}, {"install", 1, 2}, {"try", 2, 255},
               {"Install", 1, 255}, {std::nullopt, 1, 255}};
  for (const auto& c : cases) {
    Wizard wz = welcome_step(s, c.var);
    EXPECT_EQ(wz.step, c.step) << c.var.value_or("-");
    EXPECT_EQ(wz.choice, c.choice) << c.var.value_or("-");
  }
  s.pointer_on = "Gamma";
  EXPECT_EQ(welcome_step(s, "crossed").crossed_with, "Gamma");
  s.neighbour = "Beta";
  EXPECT_EQ(welcome_step(s, "crossed").crossed_with, "Beta");

  // Something to allow: step 0 stays until "Continue" once it shows as allowed.
  SetupState needs;
  needs.input_access = 1;
  Wizard wz = welcome_step(needs);
  EXPECT_EQ(wz.step, 0);
  EXPECT_TRUE(wz.permissions_step);
  needs.input_access = 2;
  advance(wz, needs);
  EXPECT_EQ(wz.step, 0);
  EXPECT_TRUE(wz.permissions_step);
  // A need that just went, with nothing shown as allowed (input capture starting after the first
  // View, where there is nothing to allow): the step goes, and leaves the count.
  needs.input_access = 0;
  for (bool connected : {false, true}) {
    SetupState went = needs;
    if (connected) went.neighbour = "Beta";
    Wizard raced = welcome_step(SetupState{.input_access = 1});
    advance(raced, went);
    EXPECT_EQ(raced.step, connected ? 2 : 1) << connected;
    EXPECT_FALSE(raced.permissions_step);
  }
  // Nothing to allow and never asked: on to step 1 by itself.
  Wizard quiet;
  quiet.step = 0;
  advance(quiet, needs);
  EXPECT_EQ(quiet.step, 1);

  // Connected at the start: stays; connecting later moves on; the crossing follows the pointer.
  SetupState connected;
  connected.neighbour = "Beta";
  Wizard early = welcome_step(connected);
  advance(early, connected);
  EXPECT_EQ(early.step, 1);
  Wizard later = welcome_step(SetupState{});
  advance(later, connected);
  EXPECT_EQ(later.step, 2);
  EXPECT_FALSE(later.crossed_with);
  connected.pointer_on = "Beta";
  advance(later, connected);
  EXPECT_EQ(later.crossed_with, "Beta");
}

TEST(SetupPage, StepsButtonsAndRequests) {
  Window win;
  ipc::View v = desk(1920, 0);
  v.rows[0].online = false;
  v.rows[0].nearby = true;
  win.core.show(v);
  start_setup(win.app, win.core.view(), true, std::nullopt);
  ASSERT_TRUE(win.app.wizard);
  win.frame();
  EXPECT_TRUE(win.t().find("SETTING UP · STEP 1 OF 2", "section"));
  EXPECT_FALSE(win.t().find("Back"));
  EXPECT_FALSE(win.t().find("Continue")->enabled);
  EXPECT_EQ(win.t().find("Continue")->hover,
            "Continue once another computer is connected: pair one here, or open Marrowvane there");
  EXPECT_FALSE(win.t().find("Beta"));  // nothing listed before a choice
  win.click("On this network", "choice");
  EXPECT_EQ(win.app.wizard->choice, 0);
  win.frame();
  ASSERT_TRUE(win.t().find(std::string("key ") + std::string(mc::identity::short_("b"))) ||
              !win.t().containing("key ").empty());
  win.click("Pair");
  ASSERT_EQ(win.core.requests().size(), 1u);
  EXPECT_EQ(win.core.requests()[0], ipc::Request(ipc::Request::RequestPairing{"b"}));

  // It connects: "Try it", with the map and the edge.
  win.core.edit().rows[0].online = true;
  win.frame();
  win.frame();
  EXPECT_EQ(win.app.wizard->step, 2);
  EXPECT_TRUE(win.t().find("Beta is to the right of this computer."));
  EXPECT_TRUE(win.t().find("Push the pointer off the right edge of your screen now."));
  const Item* here = win.t().find("This computer", "here");
  const Item* beta = win.t().find("Beta", "neighbour");
  ASSERT_TRUE(here && beta);
  EXPECT_LT(here->rect.x1, beta->rect.x0);
  win.core.edit().config.enabled = false;
  win.core.edit().status.capture_running = false;
  win.frame();
  EXPECT_TRUE(win.t().find("Sharing is paused. Switch it on at the top right first."));

  // The pointer crosses: success, no "Skip setup"; "Back" forgets the crossing.
  win.core.edit().engine.mode.kind = mc::engine::Mode::Kind::Remote;
  win.core.edit().engine.mode.target = "b";
  win.frame();
  win.frame();
  EXPECT_TRUE(win.t().find("You are on Beta"));
  EXPECT_FALSE(win.t().find("Skip setup"));
  win.core.edit().engine.mode = {};
  win.click("Back");
  EXPECT_EQ(win.app.wizard->step, 1);
  EXPECT_FALSE(win.app.wizard->crossed_with);

  // "Finish" ends the steps and stores that setting up is done.
  win.app.wizard->step = 2;
  win.core.forget_requests();
  win.frame();
  win.click("Finish");
  EXPECT_FALSE(win.app.wizard);
  ASSERT_EQ(win.core.requests().size(), 1u);
  auto* set = std::get_if<ipc::Request::SetConfig>(&win.core.requests()[0].value);
  ASSERT_TRUE(set);
  EXPECT_FALSE((*set->base).welcome_done);
  EXPECT_TRUE((*set->config).welcome_done);
}

TEST(SetupPage, StartRuleAndSkip) {
  ipc::View v = ipc::View::start();
  App app;
  start_setup(app, v, false, std::nullopt);
  EXPECT_FALSE(app.wizard);  // a window linked to a core elsewhere
  v.config.welcome_done = true;
  start_setup(app, v, true, "");
  EXPECT_FALSE(app.wizard);  // an empty variable counts as unset
  start_setup(app, v, true, "install");
  ASSERT_TRUE(app.wizard);
  EXPECT_EQ(app.wizard->choice, 2);

  Window win;
  win.core.show(v);
  win.app.wizard = Wizard{};
  win.frame();
  EXPECT_TRUE(win.t().find("Skip setup"));
  win.click("Skip setup");
  EXPECT_FALSE(win.app.wizard);
  EXPECT_TRUE(win.core.requests().empty());  // already done: nothing to store
}

// A paired computer opening its set-up: the first View can come before input capture runs. The
// step to allow something shows only as long as capture does not run; once it does, a computer
// that is connected goes on to trying it, and Continue never goes back to finding one.
TEST(SetupPage, AllowStepFollowsInputCaptureAndAConnectedComputerIsNotFoundAgain) {
  Window win;
  ipc::View v = desk(1920, 0);
  v.config.paired["b"] = {};
  v.status.capture_running = false;
  win.core.show(v);
  start_setup(win.app, win.core.view(), true, "1");
  ASSERT_TRUE(win.app.wizard);
  win.frame();
  EXPECT_TRUE(win.t().find("Allow Marrowvane on this computer"));
  EXPECT_FALSE(win.t().find("Continue", "button")->enabled);

  win.core.edit().status.capture_running = true;
  win.frame();
  win.frame();
  EXPECT_FALSE(win.t().find("Allow Marrowvane on this computer"));
  EXPECT_FALSE(win.t().find("Where is your other computer?"));
  EXPECT_TRUE(win.t().find("SETTING UP · STEP 2 OF 2", "section"));
  EXPECT_TRUE(win.t().find("Beta is to the right of this computer."));
  // Capture stopping later does not bring the step back.
  win.core.edit().status.capture_running = false;
  win.frame();
  EXPECT_FALSE(win.t().find("Allow Marrowvane on this computer"));

  // Where something was allowed and shows so, Continue takes a connected computer to trying it.
  Window mac;
  ipc::View allowed = desk(1920, 0);
  allowed.facts.os = mc::device::Os::MacOs;
  mac.core.show(allowed);
  mac.app.wizard = welcome_step(SetupState{.input_access = 1});
  mac.app.wizard->was_connected = true;
  mac.frame();
  EXPECT_TRUE(mac.t().find("Allow Marrowvane on this computer"));
  mac.click("Continue");
  mac.frame();
  EXPECT_EQ(mac.app.wizard->step, 2);
  EXPECT_FALSE(mac.t().find("Where is your other computer?"));
  EXPECT_TRUE(mac.t().find("SETTING UP · STEP 3 OF 3", "section"));
}

// A Mac at the permissions step: input capture and screen recording as given.
ipc::View permissions_view(bool capture_running, ipc::Capture screen, std::optional<bool> elevated) {
  ipc::View v = ipc::View::start();
  v.facts.os = mc::device::Os::MacOs;
  v.facts.elevated = elevated;
  v.status.capture_running = capture_running;
  v.status.screen_capture = std::move(screen);
  return v;
}

TEST(SetupCards, PermissionCardsFollowTheirState) {
  const Palette& p = palette();
  struct Case {
    bool capture_running;
    ipc::Capture screen;
    std::optional<bool> elevated;
    // Tags in drawing order, with their colours; the buttons shown.
    std::vector<std::pair<std::string, Rgba>> tags;
    std::vector<std::string> buttons;
  } cases[] = {
      {false, ipc::Capture::permission_missing("Screen Recording", ""), false,
       {{"Needed", p.warning}, {"Optional", p.text_muted}, {"Good to know", p.text_muted}},
       {"Open System Settings", "Allow screen recording"}},
      {true, ipc::Capture::ready(), std::nullopt, {{"Allowed", p.success}, {"Allowed", p.success}}, {}},
      {true, ipc::Capture::permission_missing("Screen Recording", ""), std::nullopt,
       {{"Allowed", p.success}, {"Optional", p.text_muted}}, {"Allow screen recording"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags.front().first);
    Window win;
    win.core.show(permissions_view(c.capture_running, c.screen, c.elevated));
    win.app.wizard = Wizard{};
    win.app.wizard->step = 0;
    win.app.wizard->permissions_step = true;
    win.frame();
    std::vector<std::pair<std::string, Rgba>> tags;
    std::vector<std::string> buttons;
    for (const auto& i : win.t().items()) {
      if (i.text == "Needed" || i.text == "Optional" || i.text == "Allowed" || i.text == "Good to know") {
        tags.emplace_back(i.text, i.colour);
      }
      if (i.text == "Open System Settings" || i.text == "Allow screen recording") buttons.push_back(i.text);
    }
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(buttons, c.buttons);
    // Greyed while Accessibility is needed, and then it says so; usable once allowed.
    const Item* next = win.t().find("Continue", "button");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->enabled, c.capture_running);
    EXPECT_EQ(next->hover, c.capture_running ? "" : "Continue once Accessibility is allowed above");
    // A line under each button says what to do in the list that opens.
    EXPECT_EQ(win.t().containing("Turn on Marrowvane in the list that opens").size(), c.buttons.size());
    // Each tag stands on its title's row, at the card's right.
    const Item* title = win.t().find("Accessibility");
    const Item* tag = win.t().find(c.tags.front().first);
    ASSERT_TRUE(title && tag);
    EXPECT_NEAR(title->rect.cy(), tag->rect.cy(), 2.0f);
    EXPECT_GT(tag->rect.x0, title->rect.x1 + 100);
  }
}

TEST(SetupCards, PermissionButtonsSendOnEveryClickAndTagsWrapWhenNarrow) {
  Window win;
  win.core.show(permissions_view(false, ipc::Capture::permission_missing("Screen Recording", ""), false));
  win.app.wizard = Wizard{};
  win.app.wizard->step = 0;
  win.frame();
  EXPECT_EQ(win.item("Open System Settings", "button").colour, palette().accent);
  EXPECT_EQ(win.item("Allow screen recording", "button").colour, palette().surface);
  win.click("Open System Settings");
  win.click("Open System Settings");
  win.click("Allow screen recording");
  EXPECT_EQ(win.core.requests(),
            (std::vector<ipc::Request>{ipc::Request::RequestPermissions{}, ipc::Request::RequestPermissions{},
                                       ipc::Request::RequestScreenCapture{}}));
  EXPECT_EQ(win.app.wizard->step, 0);  // nothing moves until a View says so

  // Too narrow for a title and its tag: the tag takes a row of its own, at the right.
  Window narrow(260, 900);
  narrow.core.show(win.core.view());
  narrow.app.wizard = win.app.wizard;
  narrow.frame();
  const Item* title = narrow.t().find("Apps that run as administrator");
  const Item* tag = narrow.t().find("Good to know");
  ASSERT_TRUE(title && tag);
  EXPECT_GE(tag->rect.y0, title->rect.y1);
  const Item* card = nullptr;
  for (const auto& i : narrow.t().items()) {
    if (i.kind == "card" && i.rect.y0 < tag->rect.y0 && i.rect.y1 > tag->rect.y1) card = &i;
  }
  ASSERT_TRUE(card);
  EXPECT_NEAR(tag->rect.x1, card->rect.x1 - 10, 1.5f);
}

// A copy that cannot sign in to an account never tells the person to sign in: where a computer
// somewhere else is added, it says what works instead, pairing once on one network and then one
// relay of their own.
TEST(SetupCards, WithoutAnAccountSomewhereElseSaysWhatWorks) {
  for (const auto state : {ipc::AccountState::Unconfigured, ipc::AccountState::SignedOut}) {
    const bool can_sign_in = state != ipc::AccountState::Unconfigured;
    Window win;
    ipc::View v = ipc::View::start();
    v.account.state = state;
    win.core.show(v);
    // The set-up step's "Somewhere else", then the empty computers list.
    win.app.wizard = Wizard{};
    win.app.wizard->choice = 1;
    win.frame();
    EXPECT_EQ(win.t().containing("Google").size(), can_sign_in ? 2u : 0u) << ipc::name(state);
    EXPECT_EQ(win.t().containing("Pair the two once while both are on the same network.").size(), can_sign_in ? 0u : 1u)
        << ipc::name(state);
    const Item* unavailable = win.t().find("Signing in to an account is not available in this copy of Marrowvane.");
    EXPECT_EQ(unavailable != nullptr, !can_sign_in) << ipc::name(state);
    win.app.wizard.reset();
    win.frame();
    ASSERT_TRUE(win.t().find("No other computers yet"));
    EXPECT_EQ(win.t().containing("Google").size(), can_sign_in ? 1u : 0u) << ipc::name(state);
    EXPECT_EQ(win.t().containing("Somewhere else? Pair them once on one network, then give both the same relay of your "
                                 "own.").size(),
              can_sign_in ? 0u : 1u)
        << ipc::name(state);
  }
}

TEST(SetupCards, AccountRowsDownloadLinkAndLooking) {
  Window win;
  ipc::View v = ipc::View::start();
  v.account.state = ipc::AccountState::SigningIn;
  win.core.show(v);
  win.app.wizard = Wizard{};
  win.app.wizard->choice = 1;
  win.frame();
  // A spinner, then the words beside it.
  const Item* waiting = win.t().find("Waiting for the browser");
  ASSERT_TRUE(waiting);
  const Item* spin = win.t().find("", "spinner");
  ASSERT_TRUE(spin);
  EXPECT_LT(spin->rect.x1, waiting->rect.x0);
  EXPECT_NEAR(spin->rect.cy(), waiting->rect.cy(), 3.0f);
  EXPECT_FALSE(win.t().find("Looking on this network…"));  // somewhere else: nothing in its place

  win.core.edit().account.state = ipc::AccountState::SignedIn;
  win.core.edit().account.who = "ann@example.com";
  win.frame();
  const Item* who = win.t().find("ann@example.com");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->colour, palette().text);
  const Item* dot = win.t().find("", "dot");
  ASSERT_TRUE(dot);
  EXPECT_EQ(dot->colour, palette().success);
  EXPECT_LT(dot->rect.x1, who->rect.x0);

  // Not installed there yet: the link opens the download page, the button copies it.
  std::vector<std::string> opened;
  win.app.settings.open = [&](const std::string& what) { opened.push_back(what); };
  win.app.wizard->choice = 2;
  win.frame();
  EXPECT_TRUE(win.t().find("Looking on this network…"));
  win.click("marrowvane.app", "link");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://marrowvane.app/download"}));
  win.click("Copy link");
  EXPECT_TRUE(win.app.wizard->link_copied);
  win.frame();
  win.click("Copied");
  EXPECT_TRUE(win.t().find("Copied"));
  EXPECT_TRUE(win.core.requests().empty());
}

}  // namespace
}  // namespace marrowvane::ui
