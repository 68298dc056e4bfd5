// Window requests carried out on one core's shared state, peers played by the test.
#include <chrono>
#include <future>
#include <thread>

#include "app/runtime/requests.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/screens/watching.h"
#include "core/async/pool.h"
#include "core/log.h"
#include "tests/app/runtime/core_fixture.h"

namespace marrowvane::runtime {
namespace {

using namespace testing;
using R = ipc::Request;
using Kind = Message::Kind;

// version() reads the counter that changes with the view; status() copies the status under its
// lock.
class RequestTest : public CoreFixture {
 protected:
  uint64_t version() const { return s->feed.view_version.load(); }
  ipc::Status status() { return *s->feed.status.lock(); }
  void apply(R request) { apply_request(s, std::move(request)); }
};

TEST_F(RequestTest, MessagesThatCannotBeHandedOverRecordWhatThePartSays) {
  Peer b = connect("B");
  // Ring: nothing recorded for a computer that is not connected; 30 s ahead for one that is.
  uint64_t v = version();
  // C is not connected: nothing is recorded and the view version stays put.
  apply(R::RingPeer{"C", true});
  EXPECT_TRUE(status().ringing.empty());
  EXPECT_EQ(version(), v);
  apply(R::RingPeer{"B", true});
  // The ring deadline is the wall clock plus 30 000 ms.
  EXPECT_EQ(status().ringing.at("B"), clock.wall_ms() + 30'000);
  clock.advance(std::chrono::seconds(4));
  // After 4 s a second ring sets the deadline from the new time, 4 000 ms later than the first.
  apply(R::RingPeer{"B", true});
  EXPECT_EQ(status().ringing.at("B"), clock.wall_ms() + 30'000) << "a second ring moves the deadline";
  // Stopping a ring removes the entry but still sends a Ring message, which is why B got three.
  apply(R::RingPeer{"B", false});
  EXPECT_TRUE(status().ringing.empty());
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"Ring", "Ring", "Ring"}));

  // Asking a phone for input: the failure is shown, and the view changes either way.
  v = version();
  // A refused ask to an unconnected phone is recorded with its text and changes the view.
  apply(R::AskInput{"C"});
  EXPECT_EQ(status().input_asks.at("C").refused, "That phone is not connected.");
  EXPECT_GT(version(), v);
  apply(R::AskInput{"B"});
  EXPECT_EQ(status().input_asks.at("B").refused, std::nullopt);

  // Asking to update: recorded only when handed over.
  apply(R::AskToUpdate{"C"});
  // Only B, which got CheckForUpdate, is recorded, with the current wall time.
  apply(R::AskToUpdate{"B"});
  EXPECT_EQ(status().asked_to_update, (std::map<std::string, uint64_t>{{"B", clock.wall_ms()}}));
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"InputRequest", "CheckForUpdate"}));
}

TEST_F(RequestTest, BlackOutAsksTheWatchedComputerOnly) {
  Peer b = connect("B");
  mc::log::Capture capture;
  const uint64_t v = version();
  // With no watch set, BlackOut logs nothing, sends nothing and leaves the version unchanged.
  apply(R::BlackOut{true});
  EXPECT_EQ(version(), v) << "no watch: nothing happens";
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(b.received().empty());

  // Sets the watch directly under the watching mutex, with an earlier blackout note.
  auto watch = [&](const std::string& peer, std::optional<std::string> note) {
    std::lock_guard lock(s->watching->mu);
    s->watching->watch.emplace();
    s->watching->watch->peer = peer;
    s->watching->watch->blackout_note = std::move(note);
  };
  watch("B", "old");
  // Watching connected B: a PrivacyRequest goes out and the old note is cleared.
  apply(R::BlackOut{true});
  EXPECT_TRUE(capture.contains("asking Bee to black out its screens"));
  ASSERT_TRUE(status().watching);
  EXPECT_EQ(status().watching->blackout_note, std::nullopt) << "an earlier note goes with a new ask";
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"PrivacyRequest"});

  watch("C", std::nullopt);
  // Watching unconnected C: only the note reports it; the watch carries on with no error.
  apply(R::BlackOut{false});
  ASSERT_TRUE(status().watching);
  EXPECT_EQ(status().watching->blackout_note, "That computer is not connected.");
  EXPECT_EQ(status().watch_error, std::nullopt) << "the watch itself goes on";
}

TEST_F(RequestTest, LivePointerChangesTheViewOnlyOnANewValue) {
  uint64_t v = version();
  // The live pointer starts false, so setting false again changes nothing; only a new value bumps
  // the version, by one.
  apply(R::LivePointer{false});
  EXPECT_EQ(version(), v);
  apply(R::LivePointer{true});
  EXPECT_EQ(version(), v + 1);
  apply(R::LivePointer{true});
  EXPECT_EQ(version(), v + 1);
  EXPECT_TRUE(s->feed.live_pointer.load());
}

TEST_F(RequestTest, StopSharingTellsThePeerOnlyWhenAScreenWasSent) {
  Peer b = connect("B");
  // No screen was sent to B, so stopping tells B nothing.
  apply(R::StopSharing{"B", 1});
  EXPECT_TRUE(b.received().empty());
  // A stream of screen 1 that the video host records.
  auto two = s->local_info->read()->monitors;
  // The first monitor is duplicated so that screen index 1 exists for the stream request.
  two.push_back(two.front());
  s->sending->host.lock()->request("B", {1, 640, 360, 30, {"h264"}, std::nullopt}, two, true, true,
                                    mc::video::Profile::Direct);
  // Copies the video host's streams into status.mirroring, giving one row for B's screen 1.
  mirroring::publish_sending(*s);
  ASSERT_EQ(status().mirroring.size(), 1u);
  apply(R::StopSharing{"B", 1});
  auto got = b.received();
  ASSERT_EQ(got.size(), 1u);
  const auto* stop = got[0].get_if<Kind::MirrorStop>();
  ASSERT_TRUE(stop);
  // The stop names screen 1 and carries the text shown to B.
  EXPECT_EQ(*stop, (Message::MirrorStop{1, "Stopped at the computer.", true}));
  EXPECT_TRUE(status().mirroring.empty());
}

// SendFiles, CopyFromHistory and TestLink are posted in request order; SyncAccountNow only sets
// account_sync_wanted.
TEST_F(RequestTest, RequestsThatNeedTheLoopArePostedAndTheRestRunAtOnce) {
  apply(R::SendFiles{"B", {"/tmp/a", "/tmp/b"}});
  apply(R::CopyFromHistory{7});
  apply(R::TestLink{"B"});
  apply(R::SyncAccountNow{});
  auto commands = posted();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].get_if<RuntimeCommand::SendFiles>()->paths, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
  EXPECT_EQ(commands[1].get_if<RuntimeCommand::CopyFromHistory>()->id, 7u);
  EXPECT_EQ(commands[2].get_if<RuntimeCommand::TestLink>()->id, "B");
  EXPECT_TRUE(s->account_sync_wanted.load());
}

TEST_F(RequestTest, OneDriverInstallationAtATimeAndNoneWhileAScreenIsMade) {
  auto installs = [&] { return platform->calls_of("install_display_driver").size(); };
  // Installation runs off the test thread; this polls the running flag for up to 500 × 2 ms = 1 s.
  auto wait_idle = [&] {
    for (int i = 0; i < 500 && s->driver_install_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // A flag set by hand stands for an install already running, so the request starts none.
  s->driver_install_running = true;  // one is running
  apply(R::InstallDisplayDriver{});
  EXPECT_EQ(installs(), 0u);
  s->driver_install_running = false;
  apply(R::InstallDisplayDriver{});
  wait_idle();
  EXPECT_EQ(installs(), 1u);
  apply(R::InstallDisplayDriver{});
  wait_idle();
  EXPECT_EQ(installs(), 2u) << "a request after the job ended starts another";

  (*s->roles->made_screens.lock())["P"] = {};
  mc::log::Capture capture;
  // While a phone uses a made screen, each request logs a refusal and installs nothing: two
  // requests, two log lines, still two installs.
  apply(R::InstallDisplayDriver{});
  apply(R::InstallDisplayDriver{});
  wait_idle();
  EXPECT_EQ(installs(), 2u);
  size_t lines = 0;
  for (const auto& r : capture.records())
    lines += r.message == "not installing the display driver while a phone is using a screen of this computer";
  EXPECT_EQ(lines, 2u);
}

// The lock-screen switch, like the driver's installation, runs one at a time, on the lane for long
// waits: a general lane full of other work does not hold it up, and its flag clears when it ends.
TEST_F(RequestTest, OneLockScreenSwitchAtATimeBesideAFullGeneralLane) {
  auto switches = [&] { return platform->calls_of("switch_lock_screen"); };
  s->lock_screen_switch_running = true;  // one is running
  apply(R::SetLockScreen{true});
  EXPECT_TRUE(switches().empty());
  s->lock_screen_switch_running = false;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Every General-lane thread is blocked on the shared future, so the switch can only end if it
  // runs on another lane.
  for (size_t i = 0; i < mc::async::lane_threads(mc::async::Lane::General); ++i)
    mc::async::run_blocking([released] { released.wait(); });
  apply(R::SetLockScreen{true});
  // Polls for up to 5000 × 2 ms = 10 s for the switch to finish.
  for (int i = 0; i < 5000 && s->lock_screen_switch_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const bool ended = !s->lock_screen_switch_running.load();
  // The blocked lane threads are released before any expectation, so they end even if the test
  // fails.
  release.set_value();
  EXPECT_TRUE(ended) << "held up behind the general lane";
  EXPECT_EQ(switches(), std::vector<std::string>{"switch_lock_screen on"});
}

// Both values are written to the settings, and loading from disk shows the last one was saved.
TEST_F(RequestTest, SendCrashesAlwaysSavesTheSettingFirst) {
  apply(R::SendCrashes{false});
  EXPECT_FALSE(s->config.lock()->crash_reports);
  apply(R::SendCrashes{true});
  EXPECT_TRUE(s->config.lock()->crash_reports);
  auto saved = mc::config::Config::load();
  EXPECT_TRUE(saved.crash_reports);
}

TEST_F(RequestTest, RecordingStartsAndEndsWithNoChordKept) {
  {
    auto engine = s->pointer.engine.lock();
    (*engine)->recorded = mc::hotkeys::Chord{.key = mc::keys::KeyCode::F9};
  }
  const uint64_t v = version();
  // Starting clears the chord recorded earlier and sets recording; cancelling clears both, and
  // each request moves the version once, to v + 2.
  apply(R::StartRecording{});
  {
    auto engine = s->pointer.engine.lock();
    EXPECT_TRUE((*engine)->recording);
    EXPECT_FALSE((*engine)->recorded);
    (*engine)->recorded = mc::hotkeys::Chord{.key = mc::keys::KeyCode::F8};
  }
  apply(R::CancelRecording{});
  {
    auto engine = s->pointer.engine.lock();
    EXPECT_FALSE((*engine)->recording);
    EXPECT_FALSE((*engine)->recorded);
  }
  EXPECT_EQ(version(), v + 2);
}

}  // namespace
}  // namespace marrowvane::runtime
