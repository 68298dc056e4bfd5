/*
 * Tests how SharedState signals that the view has changed, how it holds its waker, how it hands
 * out its start kit once, and how it posts commands. `changed` raises `view_version` and sets
 * `view_changed`. The waker is called only when that flag goes from clear to set, so changes that
 * pile up before a window takes a view wake it once. The tests stand in for a window by clearing
 * `view_changed` by hand.
 */
#include "app/runtime/state.h"

#include <gtest/gtest.h>

#include <thread>

namespace marrowvane::runtime {
namespace {

TEST(SharedStateTest, ChangesBetweenTwoViewsWakeTheWindowOnce) {
  SharedState s;
  // The version starts at 1 and each change adds one, so the three changes below bring it to 4.
  EXPECT_EQ(s.feed.view_version.load(), 1u);
  // Without a window the flag is still set.
  changed(s);
  EXPECT_TRUE(s.feed.view_changed.load());
  // Clearing the flag plays a window taking a view. Without this, the waker set next would never
  // fire, because the flag would already be set.
  s.feed.view_changed = false;

  int wakes = 0;
  set_waker(s, [&] { ++wakes; });
  changed(s);
  changed(s);
  // The second change finds the flag already set and does not call the waker again.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(s.feed.view_version.load(), 4u);
  // The window took a view: the next change wakes it again.
  s.feed.view_changed = false;
  // `mark_changed` wakes on the same clear-to-set edge as `changed`.
  mark_changed(s);
  EXPECT_EQ(wakes, 2);
}

TEST(SharedStateTest, ANewWakerReplacesTheOldOne) {
  SharedState s;
  int first = 0, second = 0;
  set_waker(s, [&] { ++first; });
  set_waker(s, [&] { ++second; });
  mark_changed(s);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(SharedStateTest, TheStartKitIsTakenOnce) {
  SharedState s;
  // A channel of capacity SIZE_MAX, so filling it never blocks the test.
  auto [tx, rx] = marrowvane_core::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
  s.start_kit.lock()->emplace(StartKit{{.secret_key = marrowvane_core::identity::Identity::generate()}, std::move(rx)});
  EXPECT_NO_THROW(take_start_kit(s));
  // The first take empties the kit slot, so a second take has nothing to take and throws.
  try {
    take_start_kit(s);
    FAIL() << "a second take must fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "runtime started twice");
  }
}

TEST(SharedStateTest, ACommandAfterTheLoopEndedIsDropped) {
  SharedState s;
  auto [tx, rx] = marrowvane_core::async::channel<RuntimeCommand>(SIZE_MAX);
  s.commands = tx;
  post(s, RuntimeCommand::SaveLayout{});
  post(s, RuntimeCommand::Wake{"b"});
  ASSERT_TRUE(rx.try_recv()->get_if<RuntimeCommand::SaveLayout>());
  EXPECT_EQ(rx.try_recv()->get_if<RuntimeCommand::Wake>()->id, "b");
  // Once the receiver is closed, `post` must neither throw nor report; the command is simply lost.
  rx.close();
  post(s, RuntimeCommand::SaveLayout{});  // no throw, no report
}

TEST(SharedStateTest, ConcurrentChangesCallTheWakerOnlyOnTheEdge) {
  SharedState s;
  std::atomic<int> wakes{0};
  set_waker(s, [&] { ++wakes; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) changed(s);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wakes.load(), 1);
  // Four threads of 1000 changes each add 4000 to the starting 1. The flag is never cleared, so
  // only the first change of all reaches the waker.
  EXPECT_EQ(s.feed.view_version.load(), 4001u);
}

}  // namespace
}  // namespace marrowvane::runtime
