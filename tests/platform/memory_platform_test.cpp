/*
 * Tests the platform layer's pure helpers (scale percent, screen serial, plan checks, driver build
 * text), the shared input-injection bookkeeping, the in-memory platform and the main-thread queue.
 * The Injection fixture keeps one InjectionState and one ManualClock for the whole of a test, so
 * each result depends on the calls made before it. MemoryPlatform is checked through its recorded
 * call strings and its scripted Facts. MainQueue is driven from both the claiming thread and other
 * threads.
 */
#include "platform/memory/memory_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "platform/main_queue.h"

namespace marrowvane_platform {
namespace {

using marrowvane_core::keys::KeyCode;
using marrowvane_core::keys::MouseButton;
using std::chrono::milliseconds;

// Rounds to the nearest percent: 1.5 gives 150, 0.004 gives 0 and 0.005 gives 1. 1000.0 would be
// 100000 and is clamped to 65535. Zero, negative, infinite and NaN inputs give nullopt.
TEST(ScalePercent, RoundsClampsAndRefusesNonPositive) {
  EXPECT_EQ(scale_percent_of(1.0), 100);
  EXPECT_EQ(scale_percent_of(1.5), 150);
  EXPECT_EQ(scale_percent_of(1000.0), 65535);
  EXPECT_EQ(scale_percent_of(0.004), 0);
  EXPECT_EQ(scale_percent_of(0.005), 1);
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(scale_percent_of(bad), std::nullopt) << bad;
}

TEST(ScreenSerial, IsStableAndNeverZero) {
  // Pins the exact value so serials stay the same from run to run.
  EXPECT_EQ(screen_serial(""), 2047574606u);
  EXPECT_EQ(screen_serial("peer-1"), screen_serial("peer-1"));
  EXPECT_NE(screen_serial("peer-1"), screen_serial("peer-2"));
}

TEST(ExtendPlanChecks, RefuseBadPlansAndPlansBeyondTheRoom) {
  ExtendPlan plan{.width = 1920, .height = 1080, .scale = 2};
  // With no room given, the answer is width × scale, 1920 × 2 = 3840. Given 5000, the larger
  // value, 5000, is returned.
  EXPECT_EQ(largest_side(plan, 0), 3840u);
  EXPECT_EQ(largest_side(plan, 5000), 5000u);
  EXPECT_TRUE(check_room(plan, 3840));
  // 2560×1600 at scale 2 is 5120×3200, more than 3840 a side.
  auto bigger = check_room(ExtendPlan{.width = 2560, .height = 1600, .scale = 2}, 3840);
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().message(), "5120x3200 pixels is more than the screen was made for (3840 a side)");
  // Zero width, zero scale and scale 3 are each refused, while scales 1 and 2 pass elsewhere in
  // this file.
  for (ExtendPlan bad : {ExtendPlan{.width = 0, .height = 10, .scale = 1}, ExtendPlan{.width = 10, .height = 10, .scale = 0},
                         ExtendPlan{.width = 10, .height = 10, .scale = 3}}) {
    auto r = check_plan(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a screen: " + bad.debug());
  }
  EXPECT_EQ(ExtendPlan({.width = 1, .height = 2, .scale = 1, .size_mm = std::array<uint16_t, 2>{3, 4}}).debug(),
            "ExtendPlan { width: 1, height: 2, scale: 1, size_mm: Some((3, 4)) }");
  // Read as four 16-bit fields from high to low: 1, 2, 3, 4.
  EXPECT_EQ(DriverBuild{0x0001000200030004}.to_string(), "1.2.3.4");
}

// Click counts, fractions carried over, and what letting go releases: the bookkeeping every
// backend shares.
class Injection : public ::testing::Test {
 protected:
  marrowvane_core::clock::ManualClock clock;
  InjectionState state;
  // Advances the clock first, then applies the input at the new time, returning whatever was
  // posted.
  std::vector<Posted> at(const Injected& in, milliseconds after = milliseconds(0)) {
    clock.advance(after);
    return state.apply(in, clock.now());
  }
  // Presses and releases, then returns the click count of the press. at(0) throws if the press
  // posted nothing.
  uint32_t press(MouseButton b, milliseconds after) {
    auto p = at(Injected::Button{b, true}, after);
    at(Injected::Button{b, false});
    return p.at(0).clicks;
  }
};

// Left presses 300 ms apart count 1, 2, 3. A 600 ms gap restarts at 1. A different button restarts
// at 1, and so does a move of 6 pixels.
TEST_F(Injection, ClickCountsFollowTimeDistanceAndButton) {
  at(Injected::MoveTo{100, 100});
  EXPECT_EQ(press(MouseButton::Left, milliseconds(0)), 1u);
  EXPECT_EQ(press(MouseButton::Left, milliseconds(300)), 2u);
  EXPECT_EQ(press(MouseButton::Left, milliseconds(300)), 3u);
  EXPECT_EQ(press(MouseButton::Left, milliseconds(600)), 1u);
  EXPECT_EQ(press(MouseButton::Right, milliseconds(100)), 1u);
  at(Injected::MoveTo{106, 100});
  EXPECT_EQ(press(MouseButton::Right, milliseconds(100)), 1u);
  auto release = at(Injected::Button{MouseButton::Right, true}, milliseconds(100));
  auto up = at(Injected::Button{MouseButton::Right, false});
  // The up event reports the same count as the down before it.
  EXPECT_EQ(up.at(0).clicks, release.at(0).clicks);
  // An unknown button posts nothing.
  EXPECT_TRUE(at(Injected::Button{MouseButton::Unknown, true}).empty());
}

TEST_F(Injection, RelativeMovesAndWheelsCarryTheirFractions) {
  // The fractions add up to 0.4 and 0.8 with no whole pixel. The third move reaches 1.2, posts dx
  // 1 and keeps 0.2. A NaN move is dropped.
  EXPECT_TRUE(at(Injected::MoveBy{0.4, 0}).empty());
  EXPECT_TRUE(at(Injected::MoveBy{0.4, 0}).empty());
  auto third = at(Injected::MoveBy{0.4, 0});
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].dx, 1);
  EXPECT_TRUE(at(Injected::MoveBy{std::nan(""), 0}).empty());

  // Two 0.05 steps make one pixel step, while 1.0 makes a line step. A horizontal 3 posts dx -3.
  EXPECT_TRUE(at(Injected::Wheel{0, 0.05f}).empty());
  auto pixel = at(Injected::Wheel{0, 0.05f});
  ASSERT_EQ(pixel.size(), 1u);
  EXPECT_EQ(pixel[0].dy, 1);
  EXPECT_FALSE(pixel[0].lines);
  auto line = at(Injected::Wheel{0, 1.0f});
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(line[0].lines);
  EXPECT_EQ(line[0].dy, 1);
  auto left = at(Injected::Wheel{3.0f, 0});
  EXPECT_EQ(left.at(0).dx, -3);
  EXPECT_TRUE(at(Injected::Wheel{std::nanf(""), 0}).empty());
}

TEST_F(Injection, WheelClicksPassLinesAndCarryPixelsUntilTenMakeOne) {
  // A line step passes straight through as (dy, dx).
  EXPECT_EQ(state.wheel_clicks({.kind = Posted::Kind::Wheel, .dx = -2, .dy = 3, .lines = true}), std::make_pair(3, -2));
  std::vector<std::pair<int, int>> clicks;
  for (int i = 0; i < 10; ++i)
    for (const auto& step : at(Injected::Wheel{0, -0.1f})) clicks.push_back(state.wheel_clicks(step));
  ASSERT_EQ(clicks.size(), 10u);
  EXPECT_EQ(clicks.back(), std::make_pair(-1, 0));
  clicks.pop_back();
  for (const auto& c : clicks) EXPECT_EQ(c, std::make_pair(0, 0));
}

TEST_F(Injection, CapsLockFlipsOnceAndReleaseAllLetsGoOfEverything) {
  // A held CapsLock posts once. A repeated press and the release post nothing.
  EXPECT_EQ(at(Injected::Key{KeyCode::CapsLock, true}).size(), 1u);
  EXPECT_TRUE(at(Injected::Key{KeyCode::CapsLock, true}).empty());
  EXPECT_TRUE(at(Injected::Key{KeyCode::CapsLock, false}).empty());

  at(Injected::Key{KeyCode::ShiftLeft, true});
  at(Injected::Button{MouseButton::Left, true});
  // Releases the held key first, then the button. A second ReleaseAll finds nothing held.
  auto released = at(Injected::ReleaseAll{});
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].kind, Posted::Kind::Key);
  EXPECT_EQ(released[0].key, KeyCode::ShiftLeft);
  EXPECT_FALSE(released[0].down);
  EXPECT_EQ(released[1].kind, Posted::Kind::Button);
  EXPECT_FALSE(released[1].down);
  EXPECT_FALSE(state.holds(KeyCode::ShiftLeft));
  EXPECT_TRUE(at(Injected::ReleaseAll{}).empty());
}

// Each elevation, lock-screen and driver call answers with a fixed error text.
TEST(MemoryPlatformTest, AnswersTheFixedFailuresOfOtherSystems) {
  auto p = std::make_shared<MemoryPlatform>();
  EXPECT_EQ(p->os(), Os::Linux);
  EXPECT_EQ(p->lock_screen_shown(), 255);
  EXPECT_EQ(p->runs_elevated(), std::nullopt);
  EXPECT_EQ(p->platform_setup().error().message(), text::kNotNeeded);
  EXPECT_EQ(p->restart_elevated().error().message(), text::kNotNeeded);
  EXPECT_EQ(p->run_elevated({"--install-display-driver"}, 180).error().message(), text::kNotNeeded);
  EXPECT_EQ(p->switch_lock_screen(true).error().message(), text::kNotHere);
  EXPECT_EQ(p->install_display_driver().error().message(), text::kNothingToInstall);
  EXPECT_EQ(p->remove_display_driver().error().message(), text::kNothingToRemove);
  EXPECT_FALSE(p->has_display_driver());
  EXPECT_TRUE(p->sends_pointer_separately());
  EXPECT_EQ(p->screen_decoding(), std::nullopt);
  EXPECT_FALSE(p->start_screen_capture(0, {}, "h264", nullptr));
  EXPECT_FALSE(p->start_screen_decoder(640, 360, "h264"));
  // A call is recorded as its name, its arguments and "wait" followed by the wait.
  EXPECT_EQ(p->calls_of("run_elevated"), std::vector<std::string>{"run_elevated --install-display-driver wait 180"});
}

TEST(MemoryPlatformTest, RecordsCallsAndAnswersScriptedFacts) {
  auto p = std::make_shared<MemoryPlatform>();
  // The script edits the Facts that the getters below read.
  p->script([](MemoryPlatform::Facts& f) {
    f.battery = Battery{42, true};
    f.front_app = "org.example.editor";
    f.keyboard_languages = {"de", "en"};
    f.lock_keys = {true, false};
    f.secure_input = "an app";
  });
  EXPECT_EQ(p->battery(), (Battery{42, true}));
  EXPECT_EQ(p->front_app(), "org.example.editor");
  EXPECT_EQ(p->keyboard_languages(), (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(p->secure_input(), "an app");
  p->keep_awake(true);
  p->toast({.key = "went", .title = "Marrowvane", .body = "b"});
  p->toast({.key = "files", .title = "Marrowvane", .body = "c"});
  // Withdrawing by key removes "went" and keeps "files".
  p->withdraw_toasts({"went"});
  ASSERT_EQ(p->toasts().size(), 1u);
  EXPECT_EQ(p->toasts()[0].key, "files");
  p->set_hotkey_chords({marrowvane_core::hotkeys::Chord{.control = true, .alt = true, .key = KeyCode::Escape}});
  EXPECT_EQ(p->hotkey_chords().size(), 1u);
  auto calls = p->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "keep_awake on"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "withdraw_toasts went"), calls.end());

  p->inject(Injected::Key{KeyCode::CapsLock, true});
  // The CapsLock press leaves caps_lock false. SetLocks then sets both locks directly.
  EXPECT_EQ(p->lock_keys().caps_lock, false);
  p->inject(Injected::SetLocks{.caps = true, .num = true});
  EXPECT_EQ(p->lock_keys(), (LockKeys{true, true}));
}

TEST(MemoryPlatformTest, GrabHidesTheCursorOnceAndShowsItOnRelease) {
  auto p = std::make_shared<MemoryPlatform>();
  p->set_grab(true);
  // A second grab does not hide the cursor again, so only one hide is recorded.
  p->set_grab(true);
  EXPECT_TRUE(p->cursor_hidden());
  EXPECT_EQ(p->calls_of("hide cursor").size(), 1u);
  p->set_hide_cursor(false);
  EXPECT_FALSE(p->cursor_hidden());
  p->set_hide_cursor(true);
  EXPECT_TRUE(p->cursor_hidden());
  p->set_grab(false);
  EXPECT_FALSE(p->cursor_hidden());
  // One show comes from set_hide_cursor(false) and one from releasing the grab.
  EXPECT_EQ(p->calls_of("show cursor").size(), 2u);
}

TEST(MemoryPlatformTest, FeedsTheCaptureHandlerAndFiresCallbacks) {
  auto p = std::make_shared<MemoryPlatform>();
  // With no handler installed, feed has no verdict.
  EXPECT_EQ(p->feed(LocalInput::Key{KeyCode::KeyA, true, "a"}), std::nullopt);
  std::vector<std::string> seen;
  auto handler = std::make_shared<const std::function<Verdict(const LocalInput&)>>([&](const LocalInput& in) {
    seen.push_back(std::holds_alternative<LocalInput::Key>(in.value) ? "key" : "other");
    // The handler may call back into the platform.
    p->set_grab(true);
    return Verdict::Swallow;
  });
  ASSERT_TRUE(p->start_capture(handler));
  // A second start succeeds but keeps the first handler, which still records and swallows.
  EXPECT_TRUE(p->start_capture(std::make_shared<const std::function<Verdict(const LocalInput&)>>(
      [](const LocalInput&) { return Verdict::Pass; })));
  EXPECT_EQ(p->feed(LocalInput::Key{KeyCode::KeyA, true, "a"}), Verdict::Swallow);
  p->set_local_block(true);
  // While local input is blocked, a move gets no verdict, yet the button still reaches the
  // handler.
  EXPECT_EQ(p->feed(LocalInput::Move{1, 2, 1, 1}), std::nullopt);
  EXPECT_EQ(p->feed(LocalInput::Button{MouseButton::Left, true}), Verdict::Swallow);
  EXPECT_EQ(seen, (std::vector<std::string>{"key", "other"}));

  std::vector<PowerEvent> power;
  p->watch_power(std::make_shared<const std::function<void(PowerEvent)>>([&](PowerEvent e) { power.push_back(e); }));
  p->fire_power(PowerEvent::Sleep);
  EXPECT_EQ(power, std::vector<PowerEvent>{PowerEvent::Sleep});
  int changes = 0;
  p->watch_displays(std::make_shared<const std::function<void()>>([&] { ++changes; }));
  // The second display watch adds nothing, so only the first callback fires and changes ends at 1.
  p->watch_displays(std::make_shared<const std::function<void()>>([&] { changes += 100; }));
  p->fire_displays();
  EXPECT_EQ(changes, 1);
}

TEST(MemoryPlatformTest, VirtualScreensJoinTheMonitorsUntilDropped) {
  auto p = std::make_shared<MemoryPlatform>();
  auto made = p->make_virtual_screen("Tablet · Marrowvane", "peer", {.width = 1280, .height = 800, .scale = 2}, 0);
  ASSERT_TRUE(made) << made.error().chain();
  auto screen = *made;
  EXPECT_EQ(p->monitors().size(), 2u);
  // Placed right of the 1920-wide monitor, with its size in plan units and not multiplied by the
  // scale.
  EXPECT_EQ(screen->rect(), (RawRect{1920, 0, 1280, 800}));
  screen->move_to(-1280, 0);
  EXPECT_EQ(screen->rect(), (RawRect{-1280, 0, 1280, 800}));
  EXPECT_TRUE(screen->resize({.width = 1024, .height = 768, .scale = 2}));
  EXPECT_FALSE(screen->resize({.width = 4000, .height = 768, .scale = 1}));
  EXPECT_TRUE(screen->matches_plan(*screen->rect(), {.width = 1024, .height = 768, .scale = 2}));
  screen.reset();
  // made holds a copy of the screen too. Only after both are gone does the monitor list shrink.
  made = {};
  EXPECT_EQ(p->monitors().size(), 1u);
  // A zero width is refused.
  EXPECT_FALSE(p->make_virtual_screen("x", "y", {.width = 0, .height = 1, .scale = 1}, 0));
}

TEST(MainQueueTest, RunsJobsInOrderAndWaitsForSyncJobs) {
  MainQueue q;
  q.claim_main_thread();
  std::vector<int> order;
  q.post([&] { order.push_back(1); });
  q.post([&] { order.push_back(2); });
  // On the claimed thread, run_sync runs the job inline, ahead of the jobs already posted. drain
  // then runs the two posted jobs in order.
  EXPECT_TRUE(q.run_sync([&] { order.push_back(0); }));  // inline on the main thread
  EXPECT_EQ(q.drain(), 2u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  std::atomic<bool> ran{false};
  // From another thread, run_sync blocks until the main thread drains, which the loop does in 50
  // ms rounds.
  std::thread other([&] { EXPECT_TRUE(q.run_sync([&] { ran = true; })); });
  while (!ran) q.wait_and_drain(milliseconds(50));
  other.join();

  // Nobody drains: the caller gets its answer after the limit, and the job never runs.
  std::atomic<bool> late{false};
  // Gives up after 50 ms and returns false. The job is dropped, so the later drain does not run
  // it.
  std::thread unserved([&] { EXPECT_FALSE(q.run_sync([&] { late = true; }, milliseconds(50))); });
  unserved.join();
  q.drain();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace marrowvane_platform
