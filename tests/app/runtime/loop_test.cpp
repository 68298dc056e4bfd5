/*
 * Tests for the runtime loop, run through the fixture's manual clock so that timers, rings and
 * frame answers fire only when the test advances time. Most tests call the loop's handlers
 * directly, such as handle_net_event, run_housekeeping, update_config and save_config, and check
 * their effects on the shared state s, its status feed, the fake platform's recorded calls, the
 * log capture and config.json in the fixture's folder. Tests that call start() first run the full
 * loop, and settle() lets its queued work finish before each check. The last two tests need no
 * fixture and check the clipboard cache folder and the pointer command on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "app/runtime/loop.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/clipboard/shared_clipboard.h"
#include "app/runtime/tasks.h"
#include "core/files.h"
#include "core/log.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using marrowvane_net::NetEvent;
using Kind = Message::Kind;
namespace fs = std::filesystem;

using LoopTest = LoopFixture;

// The housekeeping period traced here is 3 s: ticks at 0 and 3000 ms, then the 10 s jump to 13000
// ms catches up the ticks due at 6000, 9000 and 12000, which makes 5.
TEST_F(LoopTest, TimersTickOnTheClockAndCatchUpAfterAStall) {
  start();
  // The first pass comes at once.
  EXPECT_EQ(s->housekeeping_ticks.load(), 1u);
  advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(s->housekeeping_ticks.load(), 1u);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(s->housekeeping_ticks.load(), 2u);
  // A stall of 10 s: the missed housekeeping passes come in a burst.
  advance(std::chrono::seconds(10));
  EXPECT_EQ(s->housekeeping_ticks.load(), 5u);
}

TEST_F(LoopTest, TheLoopStartsOnceAndRoutesPeerInputToItsOwnTask) {
  start();
  // A second take of the start kit after start() must throw, so the loop cannot be started twice.
  EXPECT_THROW(take_start_kit(*s), std::logic_error);
  Peer b = connect();
  // Input from a peer arrives on the input route, not the event channel, and is still handled.
  const auto steps = s->pointer.steps.load();
  s->net->peers().deliver("B", Message(Message::Leave{}));
  settle();
  // Exactly one engine step shows that the Leave went to the engine once.
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
}

TEST_F(LoopTest, CommandsAreHandledInOrder) {
  start();
  s->commands.try_send(RuntimeCommand::FrontApp{"org.example.editor"});
  s->commands.try_send(RuntimeCommand::FrontApp{"org.example.term"});
  settle();
  // The second command wins only if the two are handled in the order they were sent.
  EXPECT_EQ(s->feed.status.lock()->last_front_app, "org.example.term");
  EXPECT_THROW(take_start_kit(*s), std::logic_error);
}

TEST_F(LoopTest, ALinkTestToAComputerNotConnectedFailsAtOnce) {
  mc::log::Capture logs;
  start();
  s->commands.try_send(RuntimeCommand::TestLink{"B"});
  settle();
  auto tests = s->feed.status.lock()->link_tests;
  ASSERT_TRUE(tests.contains("B"));
  // The failure is recorded in the status at once, with no wait for any timeout.
  EXPECT_EQ(tests["B"].error, "It is not connected.");
  EXPECT_TRUE(logs.contains("link test to B: failed: It is not connected."));
}

TEST_F(LoopTest, ARingBeepsUntilItsEndAndAnOlderRingLeavesTheNewOneAlone) {
  start();
  // Each ring sets the caller, a 30 s end and its number, then starts a task for that number, as
  // the loop does when a ring comes in.
  auto ring = [&](uint64_t number) {
    s->ring.lock()->by = "B";
    s->ring.lock()->until = clock.now() + 30s;
    s->ringing = true;
    s->ring_number = number;
    ASSERT_TRUE(start_ring_task(*s, number));
    settle();
  };
  ring(1);
  // The first alert comes as soon as the task starts.
  EXPECT_EQ(platform->calls_of("alert").size(), 1u);
  advance(1200ms);
  EXPECT_EQ(platform->calls_of("alert").size(), 2u);
  // A newer ring starts: the old task ends at its next tick without touching it.
  ring(2);
  advance(1200ms);
  // The count rises by two: one alert when ring 2 starts and one at its next tick after 1200 ms;
  // the task of ring 1 adds none.
  EXPECT_EQ(platform->calls_of("alert").size(), 4u);
  EXPECT_TRUE(s->ringing.load());
  // Past its end the ring stops itself.
  advance(30s);
  // Past the 30 s end the task clears both the flag and the caller.
  EXPECT_FALSE(s->ringing.load());
  EXPECT_FALSE(s->ring.lock()->by.has_value());
}

TEST_F(LoopTest, AFailingBranchLosesOnlyItsItem) {
  mc::log::Capture logs;
  // guarded catches the exception and logs it, so the test itself does not throw.
  guarded("a command", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(logs.contains("a command panicked; the runtime carries on without it"));
}

TEST_F(LoopTest, EventsAboutUnknownComputersChangeNothing) {
  const auto version = s->feed.view_version.load();
  handle_net_event(*s, NetEvent::Disconnected{"Nobody", "gone"});
  handle_net_event(*s, NetEvent::Message{"Nobody", Message(Message::Leave{})});
  // Neither event touches the view or the engine when the name has no connection.
  EXPECT_EQ(s->feed.view_version.load(), version);
  EXPECT_EQ(s->pointer.steps.load(), 0u);
}

TEST_F(LoopTest, APairingQuestionIsLoggedWithItsWordsForACoreWithoutAWindow) {
  // A 64-character id is used, as pairing_words and short_ expect a full id.
  const std::string asker(64, 'a');
  mc::log::Capture logs;
  handle_net_event(*s, NetEvent::QuestionAsked{asker, "Desk", "Linux", std::nullopt});
  EXPECT_TRUE(s->feed.status.lock()->pair_requests.contains(asker));
  const std::string words = mc::identity::pairing_words(s->net->id(), asker);
  bool told = false;
  // The log line must hold the asker's name with its short id, the pairing words worked out from
  // both ids, and the command to run on the other side.
  for (const auto& r : logs.records())
    told |= r.message.find("Desk (" + std::string(mc::identity::short_(asker)) + ")") != std::string::npos &&
            r.message.find(words) != std::string::npos && r.message.find("marrowvane --connect") != std::string::npos;
  EXPECT_TRUE(told);
}

// A computer is said to be paired once: a record that changes later, as at a reconnection, is not
// logged as a pairing again.
TEST_F(LoopTest, PairedWithIsLoggedForANewPairingOnly) {
  const std::string peer(64, 'b');
  mc::log::Capture logs;
  auto pairings = [&] {
    size_t n = 0;
    for (const auto& r : logs.records()) n += r.message.starts_with("paired with Desk (");
    return n;
  };
  // The last argument marks the first record as new, which is the only case logged.
  handle_net_event(*s, NetEvent::Paired{peer, mc::config::Paired{"Desk"}, true});
  EXPECT_EQ(pairings(), 1u);
  for (int reconnection = 0; reconnection < 3; ++reconnection)
    handle_net_event(*s, NetEvent::Paired{peer, mc::config::Paired{"Desk", "https://relay.example"}, false});
  EXPECT_EQ(pairings(), 1u);
}

TEST_F(LoopTest, AComputerConnectsAndGoesUnlessANewerSessionIsUp) {
  Peer b = session("B");
  handle_net_event(*s, NetEvent::Connected{computer("B", "Bee"), std::nullopt, {}});
  EXPECT_TRUE(s->feed.status.lock()->connected.contains("B"));
  EXPECT_TRUE((*s->pointer.engine.lock())->peers.contains("B"));
  // The old session's end while a newer one is up leaves the engine alone.
  handle_net_event(*s, NetEvent::Disconnected{"B", "replaced"});
  EXPECT_TRUE((*s->pointer.engine.lock())->peers.contains("B"));
  // Once the session is unregistered, the next Disconnected removes B from the engine and the
  // status.
  s->net->peers().unregister("B", b.session);
  handle_net_event(*s, NetEvent::Disconnected{"B", "gone"});
  EXPECT_FALSE((*s->pointer.engine.lock())->peers.contains("B"));
  EXPECT_FALSE(s->feed.status.lock()->connected.contains("B"));
}

TEST_F(LoopTest, FramesOfAnUnwatchedScreenAreAnsweredOnceEveryTwoSeconds) {
  Peer b = session("B");
  auto frame = [] { return NetEvent::VideoFrame{"B", {.monitor = 1}, {}}; };
  // Frames for monitor 1, which nobody watches, are answered with MirrorStop at most once per two
  // seconds of the fixture clock.
  handle_net_event(*s, frame());
  handle_net_event(*s, frame());
  clock.advance(std::chrono::milliseconds(1999));
  handle_net_event(*s, frame());
  auto got = b.received();
  // Three frames at 0, 0 and 1999 ms produce a single answer.
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].kind(), Kind::MirrorStop);
  EXPECT_EQ(got[0].get_if<Kind::MirrorStop>()->reason, "Not watching.");
  clock.advance(std::chrono::milliseconds(1));
  handle_net_event(*s, frame());
  EXPECT_EQ(b.received().size(), 1u);
  // One entry per unwatched stream, however many frames came.
  EXPECT_EQ(s->services.unwatched_streams.size(), 1u);
}

TEST_F(LoopTest, SightingsExpireAtTenSeconds) {
  handle_net_event(*s, NetEvent::Sighted{{.id = "C", .name = "Sea"}});
  // Sightings are timed on the wall clock, not the monotonic one: 9999 ms keeps the entry and
  // 10000 ms drops it.
  clock.set_wall_ms(clock.wall_ms() + 9'999);
  run_housekeeping(*s);
  EXPECT_TRUE(s->feed.status.lock()->discovered.contains("C"));
  clock.set_wall_ms(clock.wall_ms() + 1);
  run_housekeeping(*s);
  EXPECT_FALSE(s->feed.status.lock()->discovered.contains("C"));
}

TEST_F(LoopTest, ANoOpSettingsEditStillSavesAndMakesOneEngineStep) {
  const auto steps = s->pointer.steps.load();
  // An edit that changes nothing still counts as one engine step and writes config.json.
  update_config(*s, [](mc::config::Config&) {});
  EXPECT_EQ(s->pointer.steps.load(), steps + 1);
  EXPECT_TRUE(fs::exists(folder / "config.json"));
  update_config(*s, [](mc::config::Config& c) { c.forwards.push_back({}); });
  auto got = posted();
  ASSERT_EQ(got.size(), 1u);
  // Adding a forward posts exactly one RestartForwards command for the loop to carry out.
  EXPECT_TRUE(got[0].get_if<RuntimeCommand::RestartForwards>());
}

TEST_F(LoopTest, HotkeyChordsReachTheCaptureOnceEachAndAgainWhenTheyChange) {
  mc::hotkeys::Chord a{.control = true, .alt = true, .key = mc::keys::KeyCode::KeyA};
  mc::hotkeys::Chord b{.meta = true, .key = mc::keys::KeyCode::KeyB};
  update_config(*s, [&](mc::config::Config& c) {
    // Chord a is bound twice; the capture gets each chord only once, in first-seen order.
    c.hotkeys = {{a, mc::hotkeys::Action::towards(mc::hotkeys::Direction::Left)},
                 {a, mc::hotkeys::Action::towards(mc::hotkeys::Direction::Right)},
                 {b, mc::hotkeys::Action::towards(mc::hotkeys::Direction::Up)}};
  });
  EXPECT_THAT(platform->hotkey_chords(), ElementsAre(a, b));
  const auto calls = platform->calls_of("set_hotkey_chords").size();
  update_config(*s, [](mc::config::Config&) {});
  // An edit that leaves the chords unchanged does not set them again.
  EXPECT_EQ(platform->calls_of("set_hotkey_chords").size(), calls);
}

TEST_F(LoopTest, TwoThreadsSavingAtOnceLeaveTheNewestOnDisk) {
  auto work = [&](std::string who) {
    for (int i = 0; i < 30; ++i) save_config(*s, [&](mc::config::Config& c) { c.device_name = who + std::to_string(i); });
  };
  // Each thread writes 30 names; the file must match the config held in memory, so saves of memory
  // and disk cannot interleave.
  std::thread t1(work, "one-"), t2(work, "two-");
  t1.join();
  t2.join();
  auto text = mc::files::read(folder / "config.json");
  ASSERT_TRUE(text);
  auto on_disk = mc::config::Config::deserialize(*text);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->device_name, s->config.lock()->device_name);
}

TEST_F(LoopTest, AFailedSaveKeepsTheChangeAndSaysWhy) {
  mc::log::Capture logs;
  // A file where the folder should be makes every save fail.
  fs::remove_all(folder);
  std::ofstream(folder.string()) << "x";
  save_config(*s, [](mc::config::Config& c) { c.device_name = "Kept"; });
  // The change stays in memory even though writing it failed.
  EXPECT_EQ(s->config.lock()->device_name, "Kept");
  EXPECT_TRUE(logs.contains("saving config failed: "));
}

TEST(ClipboardCacheFolder, PrivateUnderTheRuntimeFolderAndNeverThroughALink) {
  // The folder name uses the process id so runs at the same time do not collide.
  auto base = fs::temp_directory_path() / ("marrowvane-xdg-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  auto folder = shared_clipboard::cache_folder(std::nullopt);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base / "marrowvane" / "clipboard");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in the folder's place is refused.
  fs::remove_all(base / "marrowvane");
  fs::create_directories(base / "elsewhere");
  // A directory symlink at the marrowvane path must make cache_folder give up rather than follow
  // it.
  fs::create_directory_symlink(base / "elsewhere", base / "marrowvane");
  EXPECT_EQ(shared_clipboard::cache_folder(std::nullopt), std::nullopt);
  ::unsetenv("XDG_RUNTIME_DIR");
  // Without XDG_RUNTIME_DIR there is no folder to offer.
  EXPECT_EQ(shared_clipboard::cache_folder(std::nullopt), std::nullopt);
  fs::remove_all(base);
}

TEST(PointerCommand, RunsWithThePeerOnlyInItsEnvironment) {
  auto out = fs::temp_directory_path() / ("marrowvane-cmd-" + std::to_string(::getpid()));
  // The command writes the four environment values, then tries to read standard input and appends
  // read's exit status.
  const std::string command = "printf '%s|%s|%s|%s' \"$MARROWVANE_EVENT\" \"$MARROWVANE_ROLE\" \"$MARROWVANE_PEER\" "
                              "\"$MARROWVANE_PEER_ID\" > " + out.string() + "; read x; echo $? >> " + out.string();
  // The peer name carries shell characters; it must arrive as text in MARROWVANE_PEER and never be
  // run as part of the command.
  run_pointer_command(command, "enter", "driving", "Bee; rm -rf /", "B");
  auto text = mc::files::read(out);
  ASSERT_TRUE(text);
  // Standard input is at its end at once.
  EXPECT_EQ(*text, "enter|driving|Bee; rm -rf /|B1\n");
  fs::remove(out);
  // exit_text takes a raw wait status: 9 is death by signal 9, and 3 << 8 is 768, a normal exit
  // with code 3.
  EXPECT_EQ(exit_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_text(3 << 8), "exit status: 3");
}

}  // namespace
}  // namespace marrowvane::runtime::testing
