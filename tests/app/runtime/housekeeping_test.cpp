/*
 * Tests the runtime's periodic housekeeping: a full pass through run_housekeeping, plus the single
 * jobs a pass or the loop runs. These cover Bluetooth state, expiry of timed status entries,
 * clipboard pauses, desk and lock-screen notes, offline notices, local facts, screen support, made
 * screens, updates and account sync. The fixture's clock is moved only by hand, so each time rule
 * is checked at its exact millisecond boundary. Fakes are put in through the platform script or
 * the shared state. Results are read back from the status feed, the view version, pointer steps,
 * peer messages, platform calls, toasts and captured logs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/runtime/housekeeping/housekeeping.h"
#include "app/runtime/input/input.h"
#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/notices.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/diagnostics/updating.h"
#include "core/log.h"
#include "core_fixture.h"
#include "platform/main_queue.h"
#include "platform/overlay.h"

namespace marrowvane::runtime::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = Message::Kind;
using mc::protocol::DeskShowing;

class HousekeepingTest : public CoreFixture {
 protected:
  void pass() { run_housekeeping(*s); }
  // Moves the monotonic and wall clocks by the same amount, since some rules read clock.now() and
  // others wall milliseconds.
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    clock.set_wall_ms(clock.wall_ms() + d.count());
  }
  // Collects, in order, the `showing` value of each Desk message in what p->received() returns.
  std::vector<DeskShowing> desks(Peer& p) {
    std::vector<DeskShowing> out;
    for (auto& m : p.received())
      if (auto* d = m.get_if<Kind::Desk>()) out.push_back(d->showing);
    return out;
  }
};

// A radio whose state the test sets.
class SetRadio final : public mc::nearby::Nearby {
 public:
  // What support() returns; tests change it between passes. Starting reports success, and update
  // and stop do nothing.
  mc::nearby::Support now = mc::nearby::Support::ready();
  mc::nearby::Support support() override { return now; }
  mc::Status start(const mc::nearby::Beacon&, mc::nearby::Offer) override { return {}; }
  void update(const mc::nearby::Beacon&) override {}
  void stop() override {}
};

// While discovery is on, each pass copies the radio's support into status.bluetooth. A permission
// problem shows as Unavailable carrying the permission text. Once discovery is off, the last shown
// value stays whatever the radio says. A platform with no nearby service at all clears it to
// nullopt.
TEST_F(HousekeepingTest, BluetoothFollowsTheRadioWhileDiscoveryIsOnAndKeepsItsLastValueWhileOff) {
  using B = ipc::BluetoothState;
  auto radio = std::make_shared<SetRadio>();
  platform->script([&](auto& f) { f.nearby = radio; });
  s->config.lock()->bluetooth_discovery = true;
  auto shown = [&] { return s->feed.status.lock()->bluetooth; };
  struct Case {
    mc::nearby::Support radio;
    B shown;
  } cases[] = {
      {mc::nearby::Support::ready(), {B::Kind::Ready, ""}},
      {mc::nearby::Support::off(), {B::Kind::Off, ""}},
      {mc::nearby::Support::unavailable("no adapter"), {B::Kind::Unavailable, "no adapter"}},
      {mc::nearby::Support::unavailable("the adapter went away"), {B::Kind::Unavailable, "the adapter went away"}},
      {mc::nearby::Support::permission("Allow Bluetooth for Marrowvane"),
       {B::Kind::Unavailable, "Allow Bluetooth for Marrowvane"}},
  };
  // One pass per radio state; a failure names the radio's text.
  for (const auto& c : cases) {
    radio->now = c.radio;
    pass();
    ASSERT_TRUE(shown());
    EXPECT_EQ(*shown(), c.shown) << c.radio.text;
  }
  // Discovery off: the last value stays, whatever the radio says.
  s->config.lock()->bluetooth_discovery = false;
  radio->now = mc::nearby::Support::ready();
  pass();
  EXPECT_EQ(shown(), (B{B::Kind::Unavailable, "Allow Bluetooth for Marrowvane"}));
  // No Bluetooth service at all: nothing to show.
  s->config.lock()->bluetooth_discovery = true;
  platform->script([](auto& f) { f.nearby = nullptr; });
  pass();
  EXPECT_EQ(shown(), std::nullopt);
}

// The view version is marked on pass 0, then only when something changes, and again on pass 10
// regardless. Traced: v0+1 after pass 0, the same after pass 1, v0+2 when the waking entry expires
// on pass 2, unchanged through passes 3–9, v0+3 on pass 10.
TEST_F(HousekeepingTest, TheFirstAndEveryTenthPassMarkOtherwiseOnlyAChange) {
  // The facts the platform reports are those already known, so no pass changes them.
  s->local_info->write()->keyboard_languages = platform->keyboard_languages();
  // The wake information is read off the test (a stamp ahead of the clock is never due).
  s->wake_info_checked_ms = UINT64_MAX;
  const auto before = s->feed.view_version.load();
  pass();  // pass 0: marks, whatever else it stored on the way (this computer's paths the first time)
  // v0 is taken so that pass 0's mark is v0+1, however far the version had moved before.
  const auto v0 = s->feed.view_version.load() - 1;
  EXPECT_GT(v0 + 1, before);
  pass();  // pass 1: nothing changed
  EXPECT_EQ(s->feed.view_version.load(), v0 + 1);
  // Only a timed entry expires: one mark, at the end.
  s->feed.status.lock()->waking["B"] = clock.wall_ms();
  // Sixty seconds is the waking entry's lifetime (the next test's 59 999 ms boundary), so this
  // pass removes it and marks once.
  advance(60s);
  pass();
  EXPECT_EQ(s->feed.view_version.load(), v0 + 2);
  EXPECT_TRUE(s->feed.status.lock()->waking.empty());
  // Passes 3 to 9: seven passes with nothing to change.
  for (int i = 3; i < 10; ++i) pass();
  EXPECT_EQ(s->feed.view_version.load(), v0 + 2);
  pass();  // pass 10
  EXPECT_EQ(s->feed.view_version.load(), v0 + 3);
}

// Each entry is stamped with the current wall time. It stays once the clock has moved stays_until
// ms and goes 1 ms later. That gives 60 s for invitations and waking, 120 s for update requests,
// 30 s for authentication failures and one day (86 400 000 ms) for unsaved files. Ringing is
// stamped with a deadline 5 s ahead and goes once that deadline is reached.
TEST_F(HousekeepingTest, TimedEntriesGoAtTheirBoundaries) {
  struct Case {
    const char* what;
    std::function<void(ipc::Status&, uint64_t now)> put;
    std::function<bool(const ipc::Status&)> present;
    uint64_t stays_until;  // ms after which the entry is still there
  };
  const std::vector<Case> cases = {
      {"extend invitation", [](auto& st, uint64_t now) { st.extend_invites["B"] = now; },
       [](const auto& st) { return !st.extend_invites.empty(); }, 59'999},
      {"waking", [](auto& st, uint64_t now) { st.waking["B"] = now; },
       [](const auto& st) { return !st.waking.empty(); }, 59'999},
      {"asked to update", [](auto& st, uint64_t now) { st.asked_to_update["B"] = now; },
       [](const auto& st) { return !st.asked_to_update.empty(); }, 119'999},
      {"ringing ends at its deadline", [](auto& st, uint64_t now) { st.ringing["B"] = now + 5'000; },
       [](const auto& st) { return !st.ringing.empty(); }, 4'999},
      {"authentication failure",
       [](auto& st, uint64_t now) { st.auth_failures["B"] = ipc::AuthFailure{"Bee", {}, now}; },
       [](const auto& st) { return !st.auth_failures.empty(); }, 29'999},
      {"unsaved files", [](auto& st, uint64_t now) { st.unsaved = ipc::Unsaved{"/x", "kept", now}; },
       [](const auto& st) { return st.unsaved.has_value(); }, 86'399'999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.put(*s->feed.status.lock(), clock.wall_ms());
    // The wall clock only moves forward, so each case starts where the previous one ended.
    clock.set_wall_ms(clock.wall_ms() + c.stays_until);
    pass();
    EXPECT_TRUE(c.present(*s->feed.status.lock()));
    clock.set_wall_ms(clock.wall_ms() + 1);
    pass();
    EXPECT_FALSE(c.present(*s->feed.status.lock()));
  }
  // A record stamped in the future is 0 old and stays.
  s->feed.status.lock()->unsaved = ipc::Unsaved{"/x", "kept", clock.wall_ms() + 1'000'000'000};
  pass();
  EXPECT_TRUE(s->feed.status.lock()->unsaved.has_value());
}

// The pause is held in both the runtime's own value and the status copy. The pass at its end time
// (1 s) clears both and logs that it is over. The clipboard notice shown at the same time outlives
// the pause and is gone 5 s later.
TEST_F(HousekeepingTest, TheClipboardPauseAndNoticeEndOnTime) {
  mc::log::Capture logs;
  *s->clipboard_paused_until.lock() = clock.wall_ms() + 1'000;
  s->feed.status.lock()->clipboard_paused_until = clock.wall_ms() + 1'000;
  shared_clipboard::show_notice(*s, "Copied to Bee");
  advance(1s);
  pass();
  EXPECT_FALSE(s->clipboard_paused_until.lock()->has_value());
  EXPECT_FALSE(s->feed.status.lock()->clipboard_paused_until.has_value());
  EXPECT_TRUE(logs.contains("the clipboard's pause is over"));
  EXPECT_EQ(s->feed.status.lock()->clipboard, "Copied to Bee");
  advance(5s);
  pass();
  EXPECT_EQ(s->feed.status.lock()->clipboard, std::nullopt);
}

// This fixture runs no capture. With nobody driven, each pass lets go of the grab: two passes give
// two "set_grab off" calls and no warning. Once B is driven, capture_watch brings the pointer
// back, sends B a Leave and logs one warning naming B.
TEST_F(HousekeepingTest, StoppedCaptureBringsThePointerHomeOrLetsTheGrabGo) {
  mc::log::Capture logs;
  Peer b = connect();
  // Capture is not running in this fixture: driving nobody, the grab is let go every pass.
  pass();
  pass();
  EXPECT_EQ(platform->calls_of("set_grab off").size(), 2u);
  EXPECT_FALSE(logs.contains("input capture has stopped"));
  // Driving B: the pointer comes back, with one warning naming B, and no set_grab call.
  engine_step(*s, [](Engine& e, Effects& out) {
    e.go_to("B", std::nullopt, out);
  });
  ASSERT_TRUE(pointer_state(**s->pointer.engine.lock()).driving);
  const auto grabs = platform->calls_of("set_grab").size();
  // Reads away B's earlier messages so the kinds check below sees only what capture_watch sent.
  b.received();
  housekeeping::capture_watch(*s);
  EXPECT_TRUE(logs.contains("input capture has stopped: bringing the pointer back from Bee"));
  EXPECT_FALSE(pointer_state(**s->pointer.engine.lock()).driving);
  EXPECT_THAT(b.kinds(), ::testing::Contains("Leave"));
  // The engine's own release may let go of the grab; the watch itself made no further call.
  EXPECT_LE(platform->calls_of("set_grab on").size(), grabs);
}

// desk_report tells the driver only about changes. Three reports of code 1 give one lock_screen,
// and two of 0 give one desktop. When the driver changes, the old driver hears desktop and the new
// one hears the current state, unless that state is the desktop, in which case the new driver
// hears nothing. Code 255 is never sent.
TEST_F(HousekeepingTest, TheDriverIsToldWhatThisScreenShows) {
  Peer b = connect("B", "Bee");
  Peer c = connect("C", "Sea");
  // Sets who controls the pointer directly in the engine, without sending any message.
  auto drive = [&](std::optional<std::string> by) { (*s->pointer.engine.lock())->controlled_by = std::move(by); };
  auto shows = [&](uint8_t code) { platform->script([&](auto& f) { f.lock_screen_shown = code; }); };
  drive("B");
  shows(1);
  for (int i = 0; i < 3; ++i) housekeeping::desk_report(*s, 1);
  EXPECT_THAT(desks(b), ElementsAre(DeskShowing::lock_screen));
  housekeeping::desk_report(*s, 0);
  housekeeping::desk_report(*s, 0);
  EXPECT_THAT(desks(b), ElementsAre(DeskShowing::desktop));
  // A new driver while a prompt shows: the old one hears the desktop is back, the new one the prompt.
  housekeeping::desk_report(*s, 2);
  // Reads away the earlier messages so the checks below see only what follows the driver change.
  b.received();
  drive("C");
  housekeeping::desk_report(*s, 2);
  EXPECT_THAT(desks(b), ElementsAre(DeskShowing::desktop));
  EXPECT_THAT(desks(c), ElementsAre(DeskShowing::prompt));
  // The driver changes to B while the desktop shows: C hears once, B nothing, then silence.
  drive("B");
  housekeeping::desk_report(*s, 0);
  housekeeping::desk_report(*s, 0);
  EXPECT_THAT(desks(c), ElementsAre(DeskShowing::desktop));
  EXPECT_TRUE(desks(b).empty());
  // Unknown code (255) with nobody told: nothing is ever sent.
  housekeeping::desk_report(*s, 255);
  EXPECT_TRUE(desks(b).empty());
}

// While the lock screen shows, lock_screen_visits only marks the state locked. When the lock
// screen goes, the gathered names become one note. The note is logged, shown once as a toast keyed
// "marrowvane-lock-screen" with a final period, and set as desk_note. The desk note is still there
// at 599 s and cleared at 600 s, with no second toast.
TEST_F(HousekeepingTest, LockScreenVisitsBecomeOneNote) {
  mc::log::Capture logs;
  platform->script([](auto& f) { f.lock_screen_shown = 1; });
  for (int i = 0; i < 3; ++i) housekeeping::lock_screen_visits(*s);
  EXPECT_TRUE(s->lock_screen_visits.lock()->locked);
  s->lock_screen_visits.lock()->names = {"Ann", "Bob"};
  platform->script([](auto& f) { f.lock_screen_shown = 0; });
  housekeeping::lock_screen_visits(*s);
  const std::string note = marrowvane_core::lock_screen::visit_note({"Ann", "Bob"});
  EXPECT_TRUE(logs.contains(note));
  ASSERT_EQ(platform->toasts().size(), 1u);
  EXPECT_EQ(platform->toasts()[0].key, "marrowvane-lock-screen");
  EXPECT_EQ(platform->toasts()[0].body, note + ".");
  EXPECT_EQ(s->feed.status.lock()->desk_note, note);
  advance(599s);
  housekeeping::lock_screen_visits(*s);
  EXPECT_EQ(s->feed.status.lock()->desk_note, note);
  advance(1s);
  housekeeping::lock_screen_visits(*s);
  EXPECT_EQ(s->feed.status.lock()->desk_note, std::nullopt);
  EXPECT_EQ(platform->toasts().size(), 1u);
}

// Four computers gone at the same moment are announced only after 90 s: nothing at 89 s, one toast
// at 90 s, and no repeat on the next call. Ann, first of the four by both id and name, is named
// together with a count of the rest.
TEST_F(HousekeepingTest, ComputersThatWentAreAnnouncedOnceAfterNinetySeconds) {
  s->config.lock()->announce_computers = true;
  auto gone = [&](std::string id, std::string name) {
    s->services.presence.peers[id] = Presence{Presence::Kind::WentOffline, std::move(name), clock.now()};
  };
  gone("d", "Dee");
  gone("a", "Ann");
  gone("c", "Cy");
  gone("b", "Bob");
  advance(89s);
  housekeeping::offline_notices(*s);
  EXPECT_TRUE(platform->toasts().empty());
  advance(1s);
  housekeeping::offline_notices(*s);
  housekeeping::offline_notices(*s);
  ASSERT_EQ(platform->toasts().size(), 1u);
  EXPECT_EQ(platform->toasts()[0].key, "marrowvane-went");
  EXPECT_EQ(platform->toasts()[0].body, "Ann and 3 others went offline");
}

// One name stands alone, two are joined with "and", and three or more give the first name plus a
// count of the others. An empty list gives an empty text.
TEST(PresenceNotice, Texts) {
  EXPECT_EQ(presence_notice(CameOnline{"Bee"}), "Bee is online");
  EXPECT_EQ(presence_notice(WentOffline{{}}), "");
  EXPECT_EQ(presence_notice(WentOffline{{"Bee"}}), "Bee went offline");
  EXPECT_EQ(presence_notice(WentOffline{{"Ann", "Bob"}}), "Ann and Bob went offline");
  EXPECT_EQ(presence_notice(WentOffline{{"Ann", "Bob", "Cy"}}), "Ann and 2 others went offline");
}

// toast() needs announce_computers on and 40 s since a window was last in front. There is nothing
// without the setting and nothing at 39 s; at 40 s one toast appears, titled "Marrowvane".
TEST_F(HousekeepingTest, NoticesNeedTheSettingAndNoWindowInFrontForFortySeconds) {
  toast(*s, "marrowvane-went", "x");
  EXPECT_TRUE(platform->toasts().empty());
  s->config.lock()->announce_computers = true;
  *s->window_in_front_at.lock() = clock.now();
  advance(39s);
  toast(*s, "marrowvane-went", "x");
  EXPECT_TRUE(platform->toasts().empty());
  advance(1s);
  toast(*s, "marrowvane-went", "x");
  ASSERT_EQ(platform->toasts().size(), 1u);
  EXPECT_EQ(platform->toasts()[0].title, "Marrowvane");
}

// True while a clipboard entry is moving or a peer controls the pointer; a finished entry no
// longer counts.
TEST_F(HousekeepingTest, SharingIsInUseWhileAnythingMovesOrTheCrossingIsOn) {
  EXPECT_FALSE(sharing_in_use(*s));
  s->feed.status.lock()->clip_history.push_back(ipc::ClipEntry{.state = {ipc::TransferState::Kind::moving}});
  EXPECT_TRUE(sharing_in_use(*s));
  s->feed.status.lock()->clip_history.back().state.kind = ipc::TransferState::Kind::done;
  EXPECT_FALSE(sharing_in_use(*s));
  (*s->pointer.engine.lock())->controlled_by = "B";
  EXPECT_TRUE(sharing_in_use(*s));
}

// Every local_facts call that finds a change hands it on, counted in pointer.steps. Languages
// already {"en"} give no step. {"de","en"} is a change, and the reorder to {"en","de"} is a change
// too. Battery 50 % charging, then 50 % not charging, are two more changes, and the repeat adds
// none: steps + 4 in all.
TEST_F(HousekeepingTest, LocalFactsAreHandedOnOnlyWhenTheyChange) {
  s->local_info->write()->keyboard_languages = {"en"};
  auto steps = s->pointer.steps.load();
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->pointer.steps.load(), steps);
  platform->script([](auto& f) { f.keyboard_languages = {"de", "en"}; });
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
  platform->script([](auto& f) { f.keyboard_languages = {"en", "de"}; });
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->pointer.steps.load(), steps + 2);
  // 50 % charging to 50 % not charging is a change; the same again is not.
  platform->script([](auto& f) { f.battery = marrowvane_platform::Battery{50, true}; });
  housekeeping::local_facts(*s);
  platform->script([](auto& f) { f.battery = marrowvane_platform::Battery{50, false}; });
  housekeeping::local_facts(*s);
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->pointer.steps.load(), steps + 4);
  EXPECT_EQ(s->local_info->read()->battery, 50);
  EXPECT_FALSE(s->local_info->read()->charging);
}

// Only a different list is handed on: the same wireless entry twice gives one step, and switching
// to wired gives one more. The log line gives the number of interfaces.
TEST_F(HousekeepingTest, WakeInformationIsHandedOnOnlyWhenItChanged) {
  mc::log::Capture logs;
  mc::wake::Wake wired{.mac = {}, .broadcast = std::nullopt, .wired = true};
  mc::wake::Wake wireless = wired;
  wireless.wired = false;
  const auto steps = s->pointer.steps.load();
  refresh_wake_info_job(*s, {wireless});
  refresh_wake_info_job(*s, {wireless});
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
  refresh_wake_info_job(*s, {wired});
  EXPECT_EQ(s->pointer.steps.load(), steps + 2);
  EXPECT_TRUE(logs.contains("how to wake this computer changed: 1 interfaces"));
}

// On pass 0 the virtual-screen answer is read, along with capture access. With the reason removed
// at pass 1, screen_extend is still Unsupported. Once displays_recheck is set, pass 2 reads it
// again and finds it ready.
TEST_F(HousekeepingTest, ScreenSupportIsReadEveryPassAndTheRestEveryTenthOrAfterARecheck) {
  platform->script([](auto& f) {
    f.virtual_screens = "no virtual screens here";
    f.screen_capture = {marrowvane_platform::CaptureAccess::Kind::Ready, {}, {}};
  });
  housekeeping::screen_support(*s, 0);
  EXPECT_EQ(s->feed.status.lock()->screen_extend, ipc::Readiness::unsupported("no virtual screens here"));
  EXPECT_EQ(s->feed.status.lock()->screen_capture, ipc::Capture::ready());
  platform->script([](auto& f) { f.virtual_screens.reset(); });
  housekeeping::screen_support(*s, 1);
  EXPECT_EQ(s->feed.status.lock()->screen_extend.kind, ipc::Readiness::Kind::Unsupported);
  s->displays_recheck = true;
  housekeeping::screen_support(*s, 2);
  EXPECT_EQ(s->feed.status.lock()->screen_extend, ipc::Readiness::ready());
}

// A window stays attached while decoding screens comes and goes (its libraries appear or go):
// whether this computer can take a screen follows, and the peers hear each change once.
TEST_F(HousekeepingTest, TakingAScreenFollowsWhetherScreensCanBeDecoded) {
  // The engine's and the local info's takes_screen must always agree. Each change in decoding
  // support flips takes_screen, and B then receives one DeviceInfo about this computer. A changed
  // reason text alone, or no change at all, sends nothing.
  Peer b = connect("B", "Bee");
  s->feed.served_windows = 1;
  // Collects takes_screen from each DeviceInfo about this computer among B's messages since the
  // last read.
  auto told = [&] {
    std::vector<bool> out;
    for (auto& m : b.received())
      if (auto* d = m.get_if<Kind::DeviceInfo>(); d && d->id == s->net->id()) out.push_back(d->takes_screen);
    return out;
  };
  auto takes = [&] {
    const bool engine = (*s->pointer.engine.lock())->local.takes_screen;
    EXPECT_EQ(s->local_info->read()->takes_screen, engine);
    return engine;
  };
  platform->script([](auto& f) { f.screen_decoding = "no video decoder on this computer"; });
  housekeeping::screen_support(*s, 1);
  EXPECT_FALSE(takes());
  // Reads away the setup's messages so the first case starts with none.
  told();
  struct Case {
    std::optional<std::string_view> decoding;
    bool takes;
    std::vector<bool> told;
  } cases[] = {
      {std::nullopt, true, {true}},
      {std::nullopt, true, {}},
      {"no video decoder on this computer", false, {false}},
      {"the video libraries went away", false, {}},
      {std::nullopt, true, {true}},
  };
  for (const auto& c : cases) {
    platform->script([&](auto& f) { f.screen_decoding = c.decoding; });
    housekeeping::screen_support(*s, 1);
    EXPECT_EQ(takes(), c.takes) << c.decoding.value_or("decoding");
    EXPECT_EQ(told(), c.told) << c.decoding.value_or("decoding");
  }
}

// resume_screen does nothing while B's link is not direct. Once the link is direct, it logs "Bee
// is back…" and acts. It acts again only after 30 s, even when called twice in between.
TEST_F(HousekeepingTest, AReturningComputerIsResumedAtMostEveryThirtySeconds) {
  mc::log::Capture logs;
  {
    auto config = s->config.lock();
    config->screen_for = "B";
    config->resume_screen = true;
  }
  Peer b = session("B");
  auto info = computer("B", "Bee");
  info.extending = true;
  engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(info); });
  mc::rows::Link relayed;
  s->feed.status.lock()->connected["B"] = relayed;
  s->with_window = true;
  housekeeping::resume_screen(*s);
  EXPECT_FALSE(logs.contains("is back"));
  s->feed.status.lock()->connected["B"].direct = true;
  housekeeping::resume_screen(*s);
  housekeeping::resume_screen(*s);
  EXPECT_EQ(count_of(logs, "Bee is back; being its screen again"), 1u);
  advance(30s);
  housekeeping::resume_screen(*s);
  EXPECT_EQ(count_of(logs, "Bee is back; being its screen again"), 2u);
}

// capture_watch raises the overlay curtain again only when the engine wants it and the host has
// privacy holders. With both, the curtain is raised showing the holders' names, and one warning is
// logged. Later passes while the curtain is up add no warning.
TEST_F(HousekeepingTest, TheCurtainGoesBackUpOnlyWhileHoldersAndTheEngineStillWantIt) {
  namespace overlay = marrowvane_platform::overlay;
  overlay::reset_for_tests();
  // The overlay works through the main queue: this thread claims it and drains it before reading
  // what was drawn.
  marrowvane_platform::MainQueue::instance().claim_main_thread();
  overlay::set_surface(platform->surface());
  platform->surface()->set_screens({{0, 0, 1920, 1080}});
  connect("B", "Bee");
  connect("C", "Cee");
  mc::log::Capture logs;
  auto wanted = [&](bool on) { (*s->pointer.engine.lock())->curtained = on; };
  const std::string warning = "the curtain's lease ran out while it was still wanted; putting it back";

  // No holders: the engine's wish alone raises nothing.
  wanted(true);
  housekeeping::capture_watch(*s);
  EXPECT_FALSE(overlay::curtained());
  // Holders, but the engine no longer wants it. (The host's decision is taken here, so that the
  // pass sees a curtain already settled that the overlay does not show.)
  {
    auto host = s->sending->host.lock();
    const auto monitors = s->local_info->read()->monitors;
    for (const char* id : {"B", "C"}) {
      // B and C each request a stream and ask for privacy. settle then reports the curtain going
      // Up, though the overlay itself was never raised.
      host->request(id, {0, 1920, 1080, 30, {"h264"}, std::nullopt}, monitors, true, true, mc::video::Profile::Direct);
      ASSERT_FALSE(host->ask_privacy(id, true, true));
    }
    ASSERT_EQ(host->settle(clock.wall_ms()).kind, mc::video::CurtainChange::Kind::Up);
  }
  wanted(false);
  housekeeping::capture_watch(*s);
  EXPECT_FALSE(overlay::curtained());
  // Both: back up with the holders' names, one warning.
  wanted(true);
  housekeeping::capture_watch(*s);
  EXPECT_TRUE(overlay::curtained());
  marrowvane_platform::MainQueue::instance().drain();
  auto drawn = platform->surface()->state();
  ASSERT_TRUE(drawn.paint);
  EXPECT_EQ(drawn.paint->first, "In use from Bee, Cee");
  // Up: only its lease is renewed.
  housekeeping::capture_watch(*s);
  EXPECT_TRUE(overlay::curtained());
  EXPECT_EQ(count_of(logs, warning), 1u);
  // Resets the overlay and drains what the reset queued, so later tests start without a curtain.
  overlay::reset_for_tests();
  marrowvane_platform::MainQueue::instance().drain();
}

// A screen made for another computer; the test sees when its last handle goes.
class FakeVirtualScreen final : public marrowvane_platform::VirtualScreen {
 public:
  // `at` is what rect() reports; nullopt means the screen cannot say where it is. Every move_to is
  // recorded in `moves`.
  explicit FakeVirtualScreen(std::optional<mc::geometry::RawRect> at = std::nullopt) : at(at) {}
  std::optional<mc::geometry::RawRect> rect() const override { return at; }
  void move_to(int32_t x, int32_t y) override { moves.emplace_back(x, y); }
  mc::Status resize(const marrowvane_platform::ExtendPlan&) override { return {}; }
  std::optional<mc::geometry::RawRect> at;
  std::vector<std::pair<int32_t, int32_t>> moves;
};

// Each screen is asked for and listed at the same moment. drop_unwatched_screens removes, after
// more than 30 s, listed made screens whose display nobody streams. That is B, watched on display
// 7 rather than its own 1, and C. D, never listed, and E, streamed on display 4, stay. At exactly
// 30 s nothing goes and the version is unchanged. The drop releases the screen objects, logs one
// count line and republishes the view.
TEST_F(HousekeepingTest, ListedMadeScreensNobodyWatchesGoAfterMoreThanThirtySeconds) {
  mc::log::Capture logs;
  std::map<std::string, std::weak_ptr<marrowvane_platform::VirtualScreen>> handles;
  {
    auto made = s->roles->made_screens.lock();
    const struct {
      const char* id;
      uint32_t display;
      bool listed;
    } screens[] = {{"B", 1, true}, {"C", 2, true}, {"D", 3, false}, {"E", 4, true}};
    for (const auto& m : screens) {
      auto screen = std::make_shared<FakeVirtualScreen>();
      handles[m.id] = screen;
      extend::MadeScreen record;
      record.asked_at = clock.now();
      if (m.listed) record.listed = extend::Listed{m.display, clock.now()};
      record.screen = screen;
      (*made)[m.id] = std::move(record);
    }
  }
  // E's screen is being watched; B is watched on another screen than the one made for it.
  {
    auto host = s->sending->host.lock();
    std::vector<mc::device::Monitor> monitors(8, mc::device::Monitor{.rect = {0, 0, 1920, 1080}});
    host->request("E", {4, 1920, 1080, 30, {"h264"}, std::nullopt}, monitors, true, true, mc::video::Profile::Direct);
    host->request("B", {7, 1920, 1080, 30, {"h264"}, std::nullopt}, monitors, true, true, mc::video::Profile::Direct);
  }
  auto left = [&] {
    std::vector<std::string> ids;
    for (const auto& [id, made] : *s->roles->made_screens.lock()) ids.push_back(id);
    return ids;
  };
  advance(30s);
  const auto v0 = s->feed.view_version.load();
  EXPECT_FALSE(screens::drop_unwatched_screens(*s));
  EXPECT_THAT(left(), ElementsAre("B", "C", "D", "E"));
  EXPECT_EQ(s->feed.view_version.load(), v0) << "nothing went, nothing republished";
  advance(1ms);
  EXPECT_TRUE(screens::drop_unwatched_screens(*s));
  EXPECT_THAT(left(), ElementsAre("D", "E")) << "one not listed yet is left to its wait";
  EXPECT_EQ(count_of(logs, "2 made screen(s) nobody came to watch go away"), 1u);
  EXPECT_GT(s->feed.view_version.load(), v0);
  EXPECT_TRUE(handles["B"].expired() && handles["C"].expired()) << "their screens went with them";
  EXPECT_FALSE(handles["E"].expired());
  {
    const auto status = s->feed.status.lock();
    // The remaining two: E with its display 4, and D with none since it was never listed.
    EXPECT_EQ(status->extended.size(), 2u);
    EXPECT_EQ(status->extended.at("E"), 4u);
    EXPECT_EQ(status->extended.at("D"), std::nullopt);
  }
  // Once its stream stops, it lingers 30 s from then before the pass takes it away.
  ASSERT_TRUE(mirroring::stop_stream(*s, "E", 4));
  EXPECT_EQ(count_of(logs, "stays 30s with its stream ended, in case it comes back"), 1u);
  advance(30s);
  EXPECT_FALSE(screens::drop_unwatched_screens(*s));
  advance(1ms);
  EXPECT_TRUE(screens::drop_unwatched_screens(*s));
  EXPECT_THAT(left(), ElementsAre("D"));
}

// place_made_screens moves a listed made screen beside where its computer shows it. B shows this
// computer's screen 1 right of its own display, so the screen at 5000,5000 moves once to a new
// point and one line is logged. A second call with the same target does neither.
TEST_F(HousekeepingTest, AMadeScreenMovesOnceBesideTheEdgeItsComputerShowsItAt) {
  mc::log::Capture logs;
  // B, right of this computer, shows this computer's screen 1 beside its own display.
  auto b = computer("B", "Bee");
  b.monitors.push_back(mc::device::Monitor{.name = "Made", .rect = {1920, 0, 1280, 720},
                                           .shows = mc::device::Shown{s->net->id(), 1}});
  Peer peer = session("B");
  engine_step(*s, [&](Engine& e, Effects& out) { out = e.on_peer_connected(b); });
  auto made = std::make_shared<FakeVirtualScreen>(mc::geometry::RawRect{5000, 5000, 1280, 720});
  // Builds a made-screen record listed now for the given monitor number, holding the given screen.
  auto listed_at = [&](uint32_t monitor, std::shared_ptr<FakeVirtualScreen> screen) {
    extend::MadeScreen m;
    m.listed = extend::Listed{monitor, clock.now()};
    m.screen = std::move(screen);
    return m;
  };
  (*s->roles->made_screens.lock())["B"] = listed_at(1, made);
  const std::string line = "the screen made for Bee goes to";

  screens::place_made_screens(*s);
  ASSERT_EQ(made->moves.size(), 1u);
  const auto target = made->moves[0];
  EXPECT_NE(target, std::pair(5000, 5000));
  EXPECT_EQ(count_of(logs, line), 1u);
  // The same target again: neither a move nor a line.
  screens::place_made_screens(*s);
  EXPECT_EQ(made->moves.size(), 1u);
  EXPECT_EQ(count_of(logs, line), 1u);

  // A screen already at its target has the placement noted without a move.
  auto there = std::make_shared<FakeVirtualScreen>(mc::geometry::RawRect{target.first, target.second, 1280, 720});
  (*s->roles->made_screens.lock())["B"] = listed_at(1, there);
  // Already at its target: no move and no new line, but placed_at records the target.
  screens::place_made_screens(*s);
  EXPECT_TRUE(there->moves.empty());
  EXPECT_EQ(count_of(logs, line), 1u);
  EXPECT_EQ((*s->roles->made_screens.lock())["B"].placed_at, target);
  // A screen made for a display B does not show, or one that cannot say where it is, stays.
  auto other = std::make_shared<FakeVirtualScreen>(mc::geometry::RawRect{5000, 5000, 1280, 720});
  // `other` is listed for monitor 2, which B does not show. `unlisted` is filed under C and has no
  // rect. Neither is moved.
  auto unlisted = std::make_shared<FakeVirtualScreen>();
  {
    auto made_screens = s->roles->made_screens.lock();
    (*made_screens)["B"] = listed_at(2, other);
    (*made_screens)["C"] = listed_at(1, unlisted);
  }
  screens::place_made_screens(*s);
  EXPECT_TRUE(other->moves.empty());
  EXPECT_TRUE(unlisted->moves.empty());
}

// An updater played by the test: installing takes the ready update away.
class FakeUpdater final : public updating::Updater {
 public:
  // Keeps the last flag set. spawn_install records the version and clears `waiting`, so ready()
  // has nothing afterwards.
  void set_auto_install(bool on) override { auto_install = on; }
  std::optional<updating::ReadyUpdate> ready() const override { return waiting; }
  void spawn_install(updating::ReadyUpdate update) override {
    installed.push_back(update.version);
    waiting.reset();
  }
  std::optional<bool> auto_install;
  std::optional<updating::ReadyUpdate> waiting;
  std::vector<std::string> installed;
};

// install_when_idle hands install_updates to the updater on every call. It installs a ready update
// only with the setting on and after 300 whole idle seconds: 299 999 ms is not enough, 300 000 ms
// is. A running clipboard pause counts as use and clears idle_since.
TEST_F(HousekeepingTest, AReadyUpdateIsInstalledAfterThreeHundredIdleSeconds) {
  auto updater = std::make_shared<FakeUpdater>();
  s->updater = updater;
  s->config.lock()->install_updates = false;
  // The setting reaches the updater's flag on every pass, update or not.
  updating::install_when_idle(*s);
  EXPECT_EQ(updater->auto_install, false);
  updater->waiting = updating::ReadyUpdate{"2.0.0"};
  advance(400s);
  updating::install_when_idle(*s);
  EXPECT_TRUE(updater->installed.empty()) << "never with install_updates off";

  s->config.lock()->install_updates = true;
  // A running clipboard pause counts as use and clears the idle start.
  *s->clipboard_paused_until.lock() = clock.wall_ms() + 60'000;
  updating::install_when_idle(*s);
  EXPECT_EQ(updater->auto_install, true);
  EXPECT_FALSE(s->services.idle_since.has_value());
  EXPECT_TRUE(updater->installed.empty());
  s->clipboard_paused_until.lock()->reset();

  // Only starts the idle time; nothing can be installed on this call.
  updating::install_when_idle(*s);  // idle from now
  advance(299'999ms);
  updating::install_when_idle(*s);
  EXPECT_TRUE(updater->installed.empty()) << "299.999 s is 299 whole seconds";
  mc::log::Capture logs;
  advance(1ms);
  updating::install_when_idle(*s);
  EXPECT_EQ(updater->installed, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(count_of(logs, "installing the update downloaded earlier: nobody has used Marrowvane for a while"), 1u);
  advance(3s);
  updating::install_when_idle(*s);
  EXPECT_EQ(updater->installed.size(), 1u) << "the updater has moved on from ready";
}

// An account played by the test: it records the spacing it was asked with.
class FakeAccount final : public account_sync::Account {
 public:
  // Returns `starts`, so a test can make a pass fail to start; every spacing asked for is
  // recorded.
  bool sync_if_due(SharedState&, const mc::async::Executor&, std::chrono::seconds spacing) override {
    asked.push_back(spacing);
    return starts;
  }
  bool spawn_account_sync(SharedState&, const mc::async::Executor&) override {
    ++spawned;
    return starts;
  }
  bool starts = true;
  std::vector<std::chrono::seconds> asked;
  int spawned = 0;
};

// Without a runtime handle, neither call reaches the account. While B, paired via the account, is
// offline the sync is asked with 30 s spacing; once B has a session, with 120 s. A pass that fails
// to start keeps account_sync_wanted set, and a started one clears it. With identity_kept false
// neither function reaches the account. Restored, start_account_sync spawns one sync and clears
// the wish.
TEST_F(HousekeepingTest, TheAccountSyncIsAskedSoonerWhileAnAccountComputerIsOffline) {
  auto account = std::make_shared<FakeAccount>();
  s->account = account;
  // Outside the loop's runtime nothing starts.
  account_sync_tick(*s);
  start_account_sync(*s);
  EXPECT_TRUE(account->asked.empty());
  EXPECT_EQ(account->spawned, 0);

  // Never run; only its executor is needed as the runtime handle.
  asio::io_context runtime;
  *s->runtime_handle.lock() = runtime.get_executor();
  s->paired->write()->emplace("B", mc::config::Paired{.name = "Bee", .via_account = true});
  s->paired->write()->emplace("C", mc::config::Paired{.name = "Cee"});
  account->starts = false;
  account_sync_tick(*s);
  EXPECT_TRUE(s->account_sync_wanted.load()) << "no pass started, the wish stays";
  Peer b = session("B");
  account->starts = true;
  account_sync_tick(*s);
  EXPECT_THAT(account->asked, ElementsAre(30s, 120s));
  EXPECT_FALSE(s->account_sync_wanted.load());

  // A run with a key for this run only never syncs.
  s->identity_kept = false;
  s->account_sync_wanted = true;
  account_sync_tick(*s);
  start_account_sync(*s);
  EXPECT_EQ(account->asked.size(), 2u);
  EXPECT_EQ(account->spawned, 0);
  s->identity_kept = true;
  start_account_sync(*s);
  EXPECT_EQ(account->spawned, 1);
  EXPECT_FALSE(s->account_sync_wanted.load());
  // Clears the handle before `runtime` is destroyed, so the shared state holds no executor of a
  // dead context.
  s->runtime_handle.lock()->reset();
}

}  // namespace
}  // namespace marrowvane::runtime::testing
