#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/runtime/housekeeping.h"
#include "app/runtime/input.h"
#include "app/runtime/notices.h"
#include "app/ui/notices.h"
#include "core/log.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Kind = Message::Kind;
using mc::protocol::DeskShowing;

size_t count_of(const mc::log::Capture& logs, std::string_view text) {
  size_t n = 0;
  for (const auto& r : logs.records()) n += r.message.find(text) != std::string::npos;
  return n;
}

class HousekeepingTest : public CoreFixture {
 protected:
  void pass() { run_housekeeping(*s); }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    clock.set_wall_ms(clock.wall_ms() + d.count());
  }
  std::vector<DeskShowing> desks(Peer& p) {
    std::vector<DeskShowing> out;
    for (auto& m : p.received())
      if (auto* d = m.get_if<Kind::Desk>()) out.push_back(d->showing);
    return out;
  }
};

TEST_F(HousekeepingTest, TheFirstAndEveryTenthPassMarkOtherwiseOnlyAChange) {
  // The facts the platform reports are those already known, so no pass changes them.
  s->local_info->write()->keyboard_languages = platform->keyboard_languages();
  // The wake information is read off the test (a stamp ahead of the clock is never due).
  s->wake_info_checked_ms = UINT64_MAX;
  const auto before = s->view_version.load();
  pass();  // pass 0: marks, whatever else it stored on the way (this computer's paths the first time)
  const auto v0 = s->view_version.load() - 1;
  EXPECT_GT(v0 + 1, before);
  pass();  // pass 1: nothing changed
  EXPECT_EQ(s->view_version.load(), v0 + 1);
  // Only a timed entry expires: one mark, at the end.
  s->status.lock()->waking["B"] = clock.wall_ms();
  advance(60s);
  pass();
  EXPECT_EQ(s->view_version.load(), v0 + 2);
  EXPECT_TRUE(s->status.lock()->waking.empty());
  for (int i = 3; i < 10; ++i) pass();
  EXPECT_EQ(s->view_version.load(), v0 + 2);
  pass();  // pass 10
  EXPECT_EQ(s->view_version.load(), v0 + 3);
}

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
    c.put(*s->status.lock(), clock.wall_ms());
    clock.set_wall_ms(clock.wall_ms() + c.stays_until);
    pass();
    EXPECT_TRUE(c.present(*s->status.lock()));
    clock.set_wall_ms(clock.wall_ms() + 1);
    pass();
    EXPECT_FALSE(c.present(*s->status.lock()));
  }
  // A record stamped in the future is 0 old and stays.
  s->status.lock()->unsaved = ipc::Unsaved{"/x", "kept", clock.wall_ms() + 1'000'000'000};
  pass();
  EXPECT_TRUE(s->status.lock()->unsaved.has_value());
}

TEST_F(HousekeepingTest, TheClipboardPauseAndNoticeEndOnTime) {
  mc::log::Capture logs;
  *s->clipboard_paused_until.lock() = clock.wall_ms() + 1'000;
  s->status.lock()->clipboard = "Copied to Bee";
  *s->clipboard_notice_deadline.lock() = clock.now() + 5s;
  advance(1s);
  pass();
  EXPECT_FALSE(s->clipboard_paused_until.lock()->has_value());
  EXPECT_TRUE(logs.contains("the clipboard's pause is over"));
  EXPECT_EQ(s->status.lock()->clipboard, "Copied to Bee");
  advance(4s);
  pass();
  EXPECT_EQ(s->status.lock()->clipboard, std::nullopt);
}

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
  ASSERT_TRUE(pointer_state(**s->engine.lock()).driving);
  const auto grabs = platform->calls_of("set_grab").size();
  b.received();
  housekeeping::capture_watch(*s);
  EXPECT_TRUE(logs.contains("input capture has stopped: bringing the pointer back from Bee"));
  EXPECT_FALSE(pointer_state(**s->engine.lock()).driving);
  EXPECT_THAT(b.kinds(), ::testing::Contains("Leave"));
  // The engine's own release may let go of the grab; the watch itself made no further call.
  EXPECT_LE(platform->calls_of("set_grab on").size(), grabs);
}

TEST_F(HousekeepingTest, TheDriverIsToldWhatThisScreenShows) {
  Peer b = connect("B", "Bee");
  Peer c = connect("C", "Sea");
  auto drive = [&](std::optional<std::string> by) { (*s->engine.lock())->controlled_by = std::move(by); };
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

TEST_F(HousekeepingTest, LockScreenVisitsBecomeOneNote) {
  mc::log::Capture logs;
  platform->script([](auto& f) { f.lock_screen_shown = 1; });
  for (int i = 0; i < 3; ++i) housekeeping::lock_screen_visits(*s);
  EXPECT_TRUE(s->lock_screen_visits.lock()->locked);
  s->lock_screen_visits.lock()->names = {"Ann", "Bob"};
  platform->script([](auto& f) { f.lock_screen_shown = 0; });
  housekeeping::lock_screen_visits(*s);
  const std::string note = marrowvane_platform::linux_::visit_note({"Ann", "Bob"});
  EXPECT_TRUE(logs.contains(note));
  ASSERT_EQ(platform->toasts().size(), 1u);
  EXPECT_EQ(platform->toasts()[0].key, "marrowvane-lock-screen");
  EXPECT_EQ(platform->toasts()[0].body, note + ".");
  EXPECT_EQ(s->status.lock()->desk_note, note);
  advance(599s);
  housekeeping::lock_screen_visits(*s);
  EXPECT_EQ(s->status.lock()->desk_note, note);
  advance(1s);
  housekeeping::lock_screen_visits(*s);
  EXPECT_EQ(s->status.lock()->desk_note, std::nullopt);
  EXPECT_EQ(platform->toasts().size(), 1u);
}

TEST_F(HousekeepingTest, ComputersThatWentAreAnnouncedOnceAfterNinetySeconds) {
  s->config.lock()->announce_computers = true;
  auto gone = [&](std::string id, std::string name) {
    s->presence.lock()->peers[id] = Presence{Presence::Kind::WentOffline, std::move(name), clock.now()};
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

TEST(PresenceNotice, Texts) {
  EXPECT_EQ(ui::presence_notice(ui::CameOnline{"Bee"}), "Bee is online");
  EXPECT_EQ(ui::presence_notice(ui::WentOffline{{}}), "");
  EXPECT_EQ(ui::presence_notice(ui::WentOffline{{"Bee"}}), "Bee went offline");
  EXPECT_EQ(ui::presence_notice(ui::WentOffline{{"Ann", "Bob"}}), "Ann and Bob went offline");
  EXPECT_EQ(ui::presence_notice(ui::WentOffline{{"Ann", "Bob", "Cy"}}), "Ann and 2 others went offline");
}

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

TEST_F(HousekeepingTest, SharingIsInUseWhileAnythingMovesOrTheCrossingIsOn) {
  EXPECT_FALSE(sharing_in_use(*s));
  s->status.lock()->clip_history.push_back(ipc::ClipEntry{.state = {ipc::TransferState::Kind::moving}});
  EXPECT_TRUE(sharing_in_use(*s));
  s->status.lock()->clip_history.back().state.kind = ipc::TransferState::Kind::done;
  EXPECT_FALSE(sharing_in_use(*s));
  (*s->engine.lock())->controlled_by = "B";
  EXPECT_TRUE(sharing_in_use(*s));
}

TEST_F(HousekeepingTest, LocalFactsAreHandedOnOnlyWhenTheyChange) {
  s->local_info->write()->keyboard_languages = {"en"};
  auto steps = s->engine_steps.load();
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->engine_steps.load(), steps);
  platform->script([](auto& f) { f.keyboard_languages = {"de", "en"}; });
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->engine_steps.load(), steps + 1);
  platform->script([](auto& f) { f.keyboard_languages = {"en", "de"}; });
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->engine_steps.load(), steps + 2);
  // 50 % charging to 50 % not charging is a change; the same again is not.
  platform->script([](auto& f) { f.battery = marrowvane_platform::Battery{50, true}; });
  housekeeping::local_facts(*s);
  platform->script([](auto& f) { f.battery = marrowvane_platform::Battery{50, false}; });
  housekeeping::local_facts(*s);
  housekeeping::local_facts(*s);
  EXPECT_EQ(s->engine_steps.load(), steps + 4);
  EXPECT_EQ(s->local_info->read()->battery, 50);
  EXPECT_FALSE(s->local_info->read()->charging);
}

TEST_F(HousekeepingTest, WakeInformationIsHandedOnOnlyWhenItChanged) {
  mc::log::Capture logs;
  mc::wake::Wake wired{.mac = {}, .broadcast = std::nullopt, .wired = true};
  mc::wake::Wake wireless = wired;
  wireless.wired = false;
  const auto steps = s->engine_steps.load();
  refresh_wake_info_job(*s, {wireless});
  refresh_wake_info_job(*s, {wireless});
  EXPECT_EQ(s->engine_steps.load(), steps + 1);
  refresh_wake_info_job(*s, {wired});
  EXPECT_EQ(s->engine_steps.load(), steps + 2);
  EXPECT_TRUE(logs.contains("how to wake this computer changed: 1 interfaces"));
}

TEST_F(HousekeepingTest, ScreenSupportIsReadEveryPassAndTheRestEveryTenthOrAfterARecheck) {
  platform->script([](auto& f) {
    f.virtual_screens = "no virtual screens here";
    f.screen_capture = {marrowvane_platform::CaptureAccess::Kind::Ready, {}, {}};
  });
  housekeeping::screen_support(*s, 0);
  EXPECT_EQ(s->status.lock()->screen_extend, ipc::Readiness::unsupported("no virtual screens here"));
  EXPECT_EQ(s->status.lock()->screen_capture, ipc::Capture::ready());
  platform->script([](auto& f) { f.virtual_screens.reset(); });
  housekeeping::screen_support(*s, 1);
  EXPECT_EQ(s->status.lock()->screen_extend.kind, ipc::Readiness::Kind::Unsupported);
  s->displays_recheck = true;
  housekeeping::screen_support(*s, 2);
  EXPECT_EQ(s->status.lock()->screen_extend, ipc::Readiness::ready());
}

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
  s->status.lock()->connected["B"] = relayed;
  s->with_window = true;
  housekeeping::resume_screen(*s);
  EXPECT_FALSE(logs.contains("is back"));
  s->status.lock()->connected["B"].direct = true;
  housekeeping::resume_screen(*s);
  housekeeping::resume_screen(*s);
  EXPECT_EQ(count_of(logs, "Bee is back; being its screen again"), 1u);
  advance(30s);
  housekeeping::resume_screen(*s);
  EXPECT_EQ(count_of(logs, "Bee is back; being its screen again"), 2u);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
