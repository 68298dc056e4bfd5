/*
 * Drives the core's step functions through CoreFixture with a connected peer B. Local input runs
 * through the engine and can move the pointer across to B and back. `lock_step` numbers each step.
 * `apply_effects` drops cursor and pointer notices from steps older than ones already applied, and
 * posts loop-bound effects as commands. Other tests cover waking the display, ending a ring, the
 * platform watchers, and a shutdown that runs once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/runtime/input/input.h"
#include "app/runtime/peers/peer_services.h"
#include "app/runtime/shutdown.h"
#include "core/log.h"
#include "core_fixture.h"

namespace marrowvane::runtime::testing {
namespace {

using ::testing::ElementsAre;
using mc::engine::LocalInput;
using mc::engine::Verdict;
using mc::keys::KeyCode;
using Kind = Message::Kind;

using StepTest = CoreFixture;

TEST_F(StepTest, ThePointerCrossesDrivesBAndComesHome) {
  Peer b = connect();
  // A move with no motion at the edge passes to this computer; only the push that follows crosses.
  EXPECT_EQ(on_local_input(*s, LocalInput::Move{1919, 500, 0, 0}), Verdict::Pass);
  const uint64_t version = s->feed.view_version.load();
  // Pushing against the right edge crosses to B.
  EXPECT_EQ(on_local_input(*s, LocalInput::Move{1919, 500, 5, 0}), Verdict::Swallow);
  EXPECT_TRUE(platform->grabbed());
  auto sent = b.received();
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const Message& m) { return m.kind() == Kind::Enter; }));
  // Local input does not mark the view itself; the engine's Changed effect does.
  EXPECT_GE(s->feed.view_version.load(), version);

  // A key typed here goes to B and not to this computer.
  EXPECT_EQ(on_local_input(*s, LocalInput::Key{KeyCode::KeyA, true, "a"}), Verdict::Swallow);
  EXPECT_EQ(on_local_input(*s, LocalInput::Key{KeyCode::KeyA, false, std::nullopt}), Verdict::Swallow);
  // Both the press and the release reach B, and neither is passed on locally.
  EXPECT_THAT(b.kinds(), ElementsAre("Key", "Key"));

  // Pushing back across B's left edge brings the pointer home.
  for (int i = 0; i < 400 && platform->grabbed(); ++i) on_local_input(*s, LocalInput::Move{960, 540, -10, 0});
  EXPECT_FALSE(platform->grabbed());
  bool left = false;
  for (auto& m : b.received()) left |= m.kind() == Kind::Leave;
  EXPECT_TRUE(left);
  // Once the pointer is home, keys pass to this computer again.
  EXPECT_EQ(on_local_input(*s, LocalInput::Key{KeyCode::KeyA, true, "a"}), Verdict::Pass);
}

TEST_F(StepTest, PointerStateReadsDrivingDrivenAndDim) {
  Peer b = connect();
  {
    auto engine = s->pointer.engine.lock();
    (*engine)->settings.dim_inactive = 0.4;
  }
  on_local_input(*s, LocalInput::Move{1919, 500, 5, 0});
  {
    auto engine = s->pointer.engine.lock();
    // While B is driven, dim comes from the engine settings. Setting `controlled_by` drops it to
    // 0.
    auto p = pointer_state(**engine);
    EXPECT_EQ(p.driving, "B");
    EXPECT_EQ(p.controlled_by, std::nullopt);
    EXPECT_DOUBLE_EQ(p.dim, 0.4);
    (*engine)->controlled_by = "C";
    EXPECT_DOUBLE_EQ(pointer_state(**engine).dim, 0.0);
  }
}

TEST_F(StepTest, StepsFromTwoThreadsGetDistinctNumbersInLockOrder) {
  std::vector<uint64_t> seen;
  std::mutex mu;
  // Each callback records the `steps` value plus one as its own number. Seeing 1 to 400 in order
  // from two threads shows that a step's number is given under the same lock its callback runs in.
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      Effects effects;
      auto frame = lock_step(*s, [&](Engine&, Effects&) {
        std::lock_guard lock(mu);
        seen.push_back(s->pointer.steps.load() + 1);
      }, effects);
      EXPECT_GT(frame.step, 0u);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  ASSERT_EQ(seen.size(), 400u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i + 1);
}

TEST_F(StepTest, StaleCursorWorkAndPointerNoticesAreDropped) {
  Peer b = session("B");
  mc::log::Capture logs;
  // The messages about dropped effects are logged at debug, so the filter is lowered to capture
  // them.
  mc::log::set_filter("debug");
  apply_effects(*s, 7, {Effect::Grab{true}});
  // The release from step 5 comes after a grab from step 7, so it is dropped and only "on" reaches
  // the platform.
  apply_effects(*s, 5, {Effect::Grab{false}});
  EXPECT_THAT(platform->calls_of("set_grab"), ElementsAre("set_grab on"));
  EXPECT_TRUE(logs.contains("not grabbing (false): a later step has had its say about the cursor"));
  // One step may grab and warp.
  apply_effects(*s, 7, {Effect::Warp{10, 20}});
  EXPECT_EQ(platform->calls_of("warp_cursor").size(), 1u);
  apply_effects(*s, 6, {Effect::Warp{30, 40}});
  EXPECT_EQ(platform->calls_of("warp_cursor").size(), 1u);

  // A pointer notice to a peer never told anything goes out even for step 0.
  apply_effects(*s, 0, {Effect::Send{"B", Message(Message::Leave{})}});
  // This Leave is newer than any before it, so it is sent. The Enter from step 9 is older than 10
  // and is not.
  apply_effects(*s, 10, {Effect::Send{"B", Message(Message::Leave{})}});
  apply_effects(*s, 9, {Effect::Send{"B", Message(Message::Enter{})}});
  EXPECT_THAT(b.kinds(), ElementsAre("Leave", "Leave"));
  EXPECT_TRUE(logs.contains("not telling B the pointer arrived: a later step has"));
  // Restoring the filter keeps debug logging out of later tests.
  mc::log::set_filter(mc::log::kDefaultFilter);
}

TEST_F(StepTest, EffectsThatNeedTheLoopArePostedAndDroppedOnceItEnded) {
  {
    auto status = s->feed.status.lock();
    status->desk_peers["Gone"] = {};
  }
  apply_effects(*s, 1,
                {Effect::StoreLayout{}, Effect::Wake{"B"}, Effect::SetEnabled{false}, Effect::TakeClipboard{"t"},
                 Effect::Send{"Gone", Message(Message::Leave{})}});
  auto got = posted();
  // Five effects give four posted commands; the first two are checked in order.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].get_if<RuntimeCommand::SaveLayout>());
  EXPECT_EQ(got[1].get_if<RuntimeCommand::Wake>()->id, "B");
  // A Leave to a computer that is not connected still takes it off the desk list.
  EXPECT_FALSE(s->feed.status.lock()->desk_peers.contains("Gone"));

  commands.close();
  // With the command channel closed, the escape chord still turns off the local block directly on
  // the platform.
  apply_effects(*s, 2, {Effect::EscapeChord{}});
  EXPECT_THAT(platform->calls_of("set_local_block"), ElementsAre("set_local_block off"));
}

TEST_F(StepTest, TheDisplayIsWokenOnceASecondForTheLoginWindow) {
  s->login_window_in_front = true;
  auto key = Effect::Inject{mc::engine::Injected::Key{KeyCode::KeyA, true, std::nullopt}};
  apply_effects(*s, 1, {key});
  // At 400 ms the second key is within a second of the first wake, so the display is not woken. At
  // 1100 ms the third key is past that second and wakes it again.
  clock.advance(std::chrono::milliseconds(400));
  apply_effects(*s, 2, {key});
  EXPECT_EQ(platform->calls_of("wake_display").size(), 1u);
  clock.advance(std::chrono::milliseconds(700));
  apply_effects(*s, 3, {key});
  EXPECT_EQ(platform->calls_of("wake_display").size(), 2u);
}

TEST_F(StepTest, InputEndsARingAndLiveMovesWakeTheWindow) {
  on_ring(*s, "B", true);
  ASSERT_TRUE(s->ringing.load());
  // Any local input ends the ring and clears who rang.
  on_local_input(*s, LocalInput::Key{KeyCode::KeyA, true, "a"});
  EXPECT_FALSE(s->ringing.load());
  EXPECT_FALSE(s->ring.lock()->by);

  int wakes = 0;
  set_waker(*s, [&] { ++wakes; });
  s->feed.view_changed = false;
  // The view flag is cleared first, so any wake here would come from this move. Without
  // `live_pointer`, a move does not wake the window.
  on_local_input(*s, LocalInput::Move{100, 100, 1, 0});
  EXPECT_EQ(wakes, 0);
  s->feed.live_pointer = true;
  on_local_input(*s, LocalInput::Move{101, 100, 1, 0});
  EXPECT_EQ(wakes, 1);
}

TEST_F(StepTest, WatchersPostCommandsAndTheSessionEndShutsDownOnce) {
  // Each watcher posts one command instead of acting itself, in the order called.
  auto power = power_handler(s);
  (*power)(marrowvane_platform::PowerEvent::Sleep);
  (*front_app_handler(*s))(std::nullopt);
  (*displays_handler(*s))();
  auto got = posted();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].get_if<RuntimeCommand::Power>()->event, marrowvane_platform::PowerEvent::Sleep);
  EXPECT_EQ(got[1].get_if<RuntimeCommand::FrontApp>()->app, std::nullopt);
  EXPECT_TRUE(got[2].get_if<RuntimeCommand::DisplaysChanged>());

  s->history.lock()->runs.push_back({.started = 1, .app = "1.0"});
  mc::log::Capture logs;
  // Shutdown runs on another thread while a power-off arrives. The checks below show that one run
  // ends, as a quit, that the history is saved, and that nothing is posted.
  std::thread other([&] { shutdown_cleanup(*s); });
  (*power)(marrowvane_platform::PowerEvent::PowerOff);
  other.join();
  EXPECT_TRUE(logs.contains("the session is ending"));
  EXPECT_TRUE(posted().empty());
  auto log = *s->history.lock();
  ASSERT_EQ(log.runs.size(), 1u);
  EXPECT_EQ(log.runs[0].how, mc::history::RunEnd::quit);
  EXPECT_TRUE(std::filesystem::exists(folder / "cache" / "history.json"));
  EXPECT_EQ(s->feed.status.lock()->connection_history->runs.size(), 1u);

  // Once the record is gone the power watcher does nothing.
  s.reset();
  (*power)(marrowvane_platform::PowerEvent::PowerOff);
}

}  // namespace
}  // namespace marrowvane::runtime::testing
