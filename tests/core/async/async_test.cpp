/*
 * Drives the coroutine toolkit on an io_context that each test runs by hand. The fixture's
 * ManualTime decides when sleeps and timeouts fire, and poll() runs whatever became ready.
 * Channels, Notify, Flag, Watch, Semaphore, JoinSet and spawned handles are checked for
 * cancellation that steals no value and keeps no place, for fairness in select, and for queue
 * order. The blocking-lane tests at the end run real pool threads with real waits, checking that
 * lanes do not share threads and that a stop waits only for jobs that are not of the waits or
 * commands lanes or whose result goes to a task.
 */
#include "core/async/async.h"
#include "core/async/spawned.h"
#include "core/threads.h"

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/async_run.h"

namespace marrowvane_core::async {
namespace {

using namespace std::chrono_literals;
using marrowvane_test::ManualTime;
using marrowvane_test::start;

// Each test builds its tasks on ctx. time.advance(ctx, d) moves the manual clock and leaves due
// work done, as the tests check without a poll().
class AsyncTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  ManualTime time;
  // restart() comes first because an io_context that ran out of work is stopped and poll() would
  // return at once; poll() then runs ready handlers without blocking.
  void poll() {
    ctx.restart();
    ctx.poll();
  }
};

TEST_F(AsyncTest, SleepFollowsTheManualClock) {
  // start() runs the task until it first suspends; after 59 s the sleep is still one second short.
  auto s = start(ctx, sleep_for(60s));
  time.advance(ctx, 59s);
  EXPECT_FALSE(s.done());
  time.advance(ctx, 1s);
  ASSERT_TRUE(s.done());
  EXPECT_TRUE(s.get().has_value());
}

TEST_F(AsyncTest, TimeoutGivesNothingAndLeavesTheChannelIntact) {
  auto [tx, rx] = channel<int>(4);
  // The receive on an empty channel is raced against a 4 ms timeout; at 3 ms neither has finished.
  auto t = start(ctx, timeout(4ms, rx.recv()));
  time.advance(ctx, 3ms);
  EXPECT_FALSE(t.done());
  time.advance(ctx, 1ms);
  ASSERT_TRUE(t.done());
  EXPECT_FALSE(t.get().has_value());
  // The abandoned receive took nothing: the next value reaches the next receive.
  EXPECT_FALSE(tx.try_send(7));
  auto r = start(ctx, rx.recv());
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.get(), std::optional<int>(7));
}

// With the value already queued, the receive completes during start() even though the timeout is
// zero, so the result holds the value in each of the 50 rounds.
TEST_F(AsyncTest, TimeoutLetsAReadyOperationWinATie) {
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(tx.try_send(i));
    auto t = start(ctx, timeout(0ms, rx.recv()));
    ASSERT_TRUE(t.done());
    ASSERT_TRUE(t.get().has_value());
    EXPECT_EQ(*t.get(), std::optional<int>(i));
  }
}

// Both channels hold a value, so both branches are ready at once, and got[0].index() names the
// branch served first. Across 64 rounds each branch must come first at least once, and every round
// must report both values.
TEST_F(AsyncTest, SelectStartsAtRandomAndLosesNothing) {
  std::set<size_t> firsts;
  for (int round = 0; round < 64; ++round) {
    auto [a_tx, a_rx] = channel<int>(1);
    auto [b_tx, b_rx] = channel<int>(1);
    EXPECT_FALSE(a_tx.try_send(1));
    EXPECT_FALSE(b_tx.try_send(2));
    auto s = start(ctx, select(a_rx.recv(), b_rx.recv()));
    ASSERT_TRUE(s.done());
    auto& got = s.get();
    ASSERT_EQ(got.size(), 2u) << "a value taken by the losing branch must be given back";
    firsts.insert(got[0].index());
  }
  EXPECT_EQ(firsts, (std::set<size_t>{0, 1}));
}

// The receive never gets a value, so only the sleep, branch 1, finishes; the receive is cancelled
// and does not stay queued for the channel's next value.
TEST_F(AsyncTest, SelectCancelsTheLosers) {
  auto [tx, rx] = channel<int>(1);
  auto s = start(ctx, select(rx.recv(), sleep_for(10ms)));
  time.advance(ctx, 10ms);
  ASSERT_TRUE(s.done());
  ASSERT_EQ(s.get().size(), 1u);
  EXPECT_EQ(s.get()[0].index(), 1u);
  // The cancelled receive left its place: a later receive gets the next value.
  EXPECT_FALSE(tx.try_send(5));
  auto r = start(ctx, rx.recv());
  ASSERT_TRUE(r.done());
  EXPECT_EQ(r.get(), std::optional<int>(5));
}

// Two notify_one calls with no waiter store a single wake-up: the first waiter passes at once, and
// the second needs a fresh notify plus a poll.
TEST_F(AsyncTest, NotifyKeepsOnePendingWakeUp) {
  Notify n;
  n.notify_one();
  n.notify_one();
  auto first = start(ctx, n.notified());
  EXPECT_TRUE(first.done());
  auto second = start(ctx, n.notified());
  EXPECT_FALSE(second.done());
  n.notify_one();
  poll();
  EXPECT_TRUE(second.done());
}

// The waiter left when its timeout fired, so the later notify is stored and the next waiter passes
// straight away.
TEST_F(AsyncTest, CancelledNotifyWaiterTakesNoWakeUp) {
  Notify n;
  auto t = start(ctx, timeout(1s, n.notified()));
  time.advance(ctx, 1s);
  ASSERT_TRUE(t.done());
  EXPECT_FALSE(t.get().has_value());
  n.notify_one();
  auto next = start(ctx, n.notified());
  EXPECT_TRUE(next.done());
}

// wait_for tests each value set through the Watch: 3 fails x > 5, 9 passes, and each result shows
// only after a poll.
TEST_F(AsyncTest, WatchWaitsForItsCondition) {
  Flag f;
  auto w = start(ctx, f.raised());
  EXPECT_FALSE(w.done());
  f.raise();
  poll();
  EXPECT_TRUE(w.done());
  Watch<int> v(1);
  auto big = start(ctx, v.wait_for([](const int& x) { return x > 5; }));
  v.set(3);
  poll();
  EXPECT_FALSE(big.done());
  v.set(9);
  poll();
  EXPECT_TRUE(big.done());
}

// Copies of a Permit share its permits. Three of four are taken, leaving one, and resetting p
// alone frees nothing because copy still holds them. Assigning an empty Permit returns all three,
// so the waiter takes two and 4 - 2 = 2 remain.
TEST_F(AsyncTest, SemaphorePermitsReturnWithTheirLastHolder) {
  Semaphore sem(4);
  auto p = sem.try_acquire(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count(), 3u);
  EXPECT_FALSE(sem.try_acquire(2));
  auto copy = *p;
  p.reset();
  EXPECT_EQ(sem.available(), 1u) << "a copy still holds the permits";
  auto waiting = start(ctx, sem.acquire(2));
  EXPECT_FALSE(waiting.done());
  copy = Permit();
  poll();
  ASSERT_TRUE(waiting.done());
  ASSERT_TRUE(waiting.get().has_value());
  EXPECT_EQ(sem.available(), 2u);
}

// Waiters are served in order, so try_acquire(0) fails while any are queued. Freeing the single
// permit cannot satisfy the head's 5, and that blocks the small take behind it. When the head's 1
// s timeout cancels it, the small take is served. After close(), a new acquire finishes with no
// value.
TEST_F(AsyncTest, SemaphoreServesInOrderAndSkipsCancelledWaiters) {
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  auto big = start(ctx, timeout(1s, sem.acquire(5)));
  auto small = start(ctx, sem.acquire(1));
  EXPECT_FALSE(sem.try_acquire(0)) << "nobody jumps the queue";
  held.reset();
  poll();
  EXPECT_FALSE(small.done()) << "the large take at the head goes first";
  time.advance(ctx, 1s);
  EXPECT_TRUE(big.done());
  ASSERT_TRUE(small.done()) << "the cancelled head no longer holds back the queue";
  EXPECT_TRUE(small.get().has_value());
  sem.close();
  auto closed = start(ctx, sem.acquire(1));
  ASSERT_TRUE(closed.done());
  EXPECT_FALSE(closed.get().has_value());
}

// The wait is created first and then moved into co_await. A sleep that yields no value makes the
// result -1 instead of the given value.
Task<int> sleeper(clock::Duration d, int value) {
  auto wait = sleep_for(d);
  auto s = co_await std::move(wait);
  co_return s ? value : -1;
}

// join_next yields tasks in the order they end, so the 10 ms sleeper's 1 comes before the 20 ms
// one. Destroying the set later cancels the watcher, whose receiver goes with it, and the sender
// then sees the channel closed.
TEST_F(AsyncTest, JoinSetGivesResultsInEndOrderAndCancelsOnDrop) {
  auto set = std::make_unique<JoinSet<int>>(ctx.get_executor());
  set->spawn(sleeper(20ms, 2));
  set->spawn(sleeper(10ms, 1));
  poll();
  auto first = start(ctx, set->join_next());
  time.advance(ctx, 10ms);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get(), std::optional<int>(1));
  EXPECT_EQ(set->size(), 1u);

  auto [tx, rx] = channel<int>(1);
  auto watcher = [](Receiver<int> rx) -> Task<int> {
    auto next = rx.recv();
    auto got = co_await std::move(next);
    co_return got.value_or(-1);
  };
  set->spawn(watcher(std::move(rx)));
  poll();
  set.reset();
  poll();
  EXPECT_TRUE(tx.is_closed()) << "dropping the set cancelled the task holding the receiver";
}

TEST_F(AsyncTest, AbortEndsATaskEvenBeforeItRan) {
  Flag ran;
  auto h = spawn(ctx.get_executor(), [](Flag ran) -> Task<void> {
    ran.raise();
    co_return;
  }(ran));
  // The abort comes before any poll(), so the task body never runs yet the handle still reports it
  // finished.
  h.abort();
  poll();
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(ran.is_raised());

  // A loop that ignores its interrupted wait still ends at its next wait.
  auto rounds = std::make_shared<int>(0);
  // The loop ignores what its wait returned. After the abort it can pass the increment at most
  // once before it ends at its next wait, which is why five hours allow at most one round.
  auto waiting = spawn(ctx.get_executor(), [](std::shared_ptr<int> rounds) -> Task<void> {
    for (;;) {
      auto wait = sleep_for(1h);
      co_await std::move(wait);
      ++*rounds;
    }
  }(rounds));
  poll();
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  poll();
  EXPECT_TRUE(waiting.is_finished());
  time.advance(ctx, 5h);
  EXPECT_LE(*rounds, 1);
}

// A task waiting on a channel whose sender lives on holds its receiver, and the channel holds the
// task's wait: only a cancellation ends it. Ending a context's tasks ends those, kept by a handle
// or not, and no task of another context.
TEST_F(AsyncTest, AbortAllOnEndsEveryTaskOfOneContext) {
  // Two tasks wait on ctx, one kept by a handle and one not, and a third waits on a separate
  // context. abort_all_on(ctx) must end both of ctx's tasks, leave ctx stopped with no work, and
  // leave the other context's task running until it is aborted itself.
  auto [tx, rx] = channel<int>(4);
  auto [other_tx, other_rx] = channel<int>(4);
  auto wait_on = [](Receiver<int> rx) -> Task<void> {
    auto next = rx.recv();
    co_await std::move(next);
  };
  auto kept = spawn(ctx.get_executor(), wait_on(std::move(rx)));
  auto [tx2, rx2] = channel<int>(4);
  spawn(ctx.get_executor(), wait_on(std::move(rx2)));
  asio::io_context other;
  auto elsewhere = spawn(other.get_executor(), wait_on(std::move(other_rx)));
  poll();
  other.poll();
  ASSERT_FALSE(kept.is_finished());
  ASSERT_FALSE(tx2.is_closed());
  abort_all_on(ctx);
  poll();
  EXPECT_TRUE(kept.is_finished());
  EXPECT_TRUE(tx2.is_closed()) << "the task nobody kept still holds its receiver";
  EXPECT_TRUE(ctx.stopped()) << "work is left on the context";
  other.restart();
  other.poll();
  EXPECT_FALSE(elsewhere.is_finished());
  elsewhere.abort();
  other.poll();
  EXPECT_TRUE(elsewhere.is_finished());
}

// With capacity 2, the third try_send reports Full and hands the value back. send(3) then waits
// until try_recv frees a place and a poll lets it in.
TEST_F(AsyncTest, ChannelBoundsAndCloses) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->why, SendFailure::Full);
  EXPECT_EQ(full->value, 3);
  auto blocked = start(ctx, tx.send(3));
  EXPECT_FALSE(blocked.done());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  poll();
  ASSERT_TRUE(blocked.done());
  EXPECT_TRUE(blocked.get().has_value());

  {
    // Moving tx into a scoped local and letting it end drops the only sender; the values already
    // queued, 2 and 3, are still delivered, then a receive gives nullopt.
    auto moved = std::move(tx);
  }
  auto a = start(ctx, rx.recv());
  auto b = start(ctx, rx.recv());
  auto c = start(ctx, rx.recv());
  EXPECT_EQ(a.get(), std::optional<int>(2));
  EXPECT_EQ(b.get(), std::optional<int>(3));
  ASSERT_TRUE(c.done());
  EXPECT_FALSE(c.get().has_value()) << "every sender gone and nothing queued";

  auto [tx2, rx2] = channel<int>(1);
  // Closing the receiver makes a later try_send fail as Closed, not Full.
  rx2.close();
  auto refused = tx2.try_send(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->why, SendFailure::Closed);
}

// A held place counts against the bound until it is used or given back; a place given back
// goes to the reservation waiting for it; a cancelled reservation holds nothing; a permit keeps
// the sending side open, and a value sent through it after the receiver went is refused.
TEST_F(AsyncTest, ReservedPlacesCountUntilUsedOrGivenBack) {
  // One value plus one held reservation fill both places, so try_send reports Full and a second
  // reserve must wait.
  auto [tx, rx] = channel<int>(2);
  EXPECT_FALSE(tx.try_send(1));
  auto held = start(ctx, tx.reserve());
  ASSERT_TRUE(held.done());
  ASSERT_TRUE(held.get());
  auto full = tx.try_send(2);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->why, SendFailure::Full);

  auto waiting = start(ctx, tx.reserve());
  EXPECT_FALSE(waiting.done());
  { auto given_back = std::move(*held.get()); }
  // The first permit was dropped unused, and its place went to the waiting reservation, which
  // sends 3 behind the queued 1.
  poll();
  ASSERT_TRUE(waiting.done());
  ASSERT_TRUE(waiting.get());
  EXPECT_TRUE(std::move(*waiting.get()).send(3));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(3));

  // A receive already waiting takes the value straight from the permit.
  auto receiving = start(ctx, rx.recv());
  auto direct = start(ctx, tx.reserve());
  ASSERT_TRUE(direct.get());
  EXPECT_TRUE(std::move(*direct.get()).send(4));
  poll();
  EXPECT_EQ(receiving.get(), std::optional<int>(4));

  EXPECT_FALSE(tx.try_send(5));
  EXPECT_FALSE(tx.try_send(6));
  // The channel holds 5 and 6, so the reservation waits and times out after 1 ms. After 5 is
  // received, try_send(7) succeeding shows the cancelled reservation kept no place.
  auto cancelled = start(ctx, timeout(1ms, tx.reserve()));
  time.advance(ctx, 1ms);
  ASSERT_TRUE(cancelled.done());
  EXPECT_FALSE(cancelled.get().has_value());
  EXPECT_EQ(rx.try_recv(), std::optional<int>(5));
  EXPECT_FALSE(tx.try_send(7)) << "the cancelled reservation left its place free";
  EXPECT_EQ(rx.try_recv(), std::optional<int>(6));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(7));

  // The permit outlives the last sender, so a receive keeps waiting. Once the receiver closes,
  // sending through the permit returns false.
  auto last = start(ctx, tx.reserve());
  ASSERT_TRUE(last.get());
  { auto moved = std::move(tx); }
  auto open = start(ctx, rx.recv());
  EXPECT_FALSE(open.done()) << "a live permit keeps the channel open";
  rx.close();
  EXPECT_FALSE(std::move(*last.get()).send(8));
}

// A reply channel carries one answer. Dropping its sending half ends the receive with no value,
// and blocking() runs its function on a thread other than the test's.
TEST_F(AsyncTest, ReplyChannelAndBlockingPool) {
  auto [reply, answer] = reply_channel<std::string>();
  auto waiting = start(ctx, answer.recv());
  EXPECT_TRUE(std::move(reply).send("yes"));
  poll();
  EXPECT_EQ(waiting.get(), std::optional<std::string>("yes"));

  auto [gone, unanswered] = reply_channel<int>();
  { auto dropped = std::move(gone); }
  auto none = start(ctx, unanswered.recv());
  ASSERT_TRUE(none.done());
  EXPECT_FALSE(none.get().has_value());

  auto id = marrowvane_test::run(blocking([] { return std::optional<std::thread::id>(std::this_thread::get_id()); }));
  ASSERT_TRUE(id);
  EXPECT_NE(*id, std::this_thread::get_id());
}

// Every lane, so each can be filled in turn while the rest are checked.
constexpr Lane kLanes[] = {Lane::Files, Lane::Clipboard, Lane::Updates, Lane::Waits, Lane::Commands, Lane::General};

// Each lane has threads of its own: with every thread of one lane held, the other lanes still
// run their work at once, while the full lane's next job waits for a thread of its own lane.
TEST(BlockingLanes, AFilledLaneHoldsUpOnlyItsOwnWork) {
  // For each lane, every thread is held on a shared future and one extra job is queued behind
  // them. Each other lane must still run a job within 30 s, while the extra job must stay unrun
  // until the holders are released.
  for (Lane full : kLanes) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> holding{0};
    for (size_t i = 0; i < lane_threads(full); ++i)
      run_blocking(full, [released, &holding] {
        ++holding;
        released.wait();
      });
    std::promise<void> behind_ran;
    run_blocking(full, [&behind_ran] { behind_ran.set_value(); });
    auto behind = behind_ran.get_future();
    for (Lane other : kLanes) {
      if (other == full) continue;
      std::promise<void> ran;
      run_blocking(other, [&ran] { ran.set_value(); });
      EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready)
          << static_cast<int>(other) << " held up by " << static_cast<int>(full);
    }
    // Checks in 1 ms steps, up to 3000 times, because the holders start on pool threads rather
    // than inside run_blocking.
    for (int i = 0; i < 3000 && holding.load() < lane_threads(full); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(holding.load(), lane_threads(full));
    EXPECT_EQ(behind.wait_for(50ms), std::future_status::timeout) << static_cast<int>(full);
    release.set_value();
    EXPECT_EQ(behind.wait_for(30s), std::future_status::ready) << static_cast<int>(full);
  }
  EXPECT_TRUE(wait_for_blocking_jobs(30s));
}

// A job of the lanes for long waits and commands may never end: a runtime's stop does not wait
// for it. One whose result goes to a task is waited for as on any lane, since it hands that result
// to the task's context.
TEST(BlockingLanes, AJobThatMayNeverEndHoldsUpNoStopUnlessATaskTakesItsResult) {
  // The waits-lane and commands-lane jobs stay blocked until release is set near the end, yet
  // wait_for_blocking_jobs must return true long before that.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::string named_waits, named_commands;
  run_blocking(Lane::Waits, [&, released] {
    named_waits = threads::current_name();
    ++started;
    released.wait();
  });
  run_blocking(Lane::Commands, [&, released] {
    named_commands = threads::current_name();
    ++started;
    released.wait();
  });
  for (int i = 0; i < 3000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 2);
  EXPECT_TRUE(wait_for_blocking_jobs(5s)) << "a stop waits for neither";
  // Crash notes name the thread a job ran on.
  EXPECT_EQ(named_waits, "pool-waits");
  EXPECT_EQ(named_commands, "pool-commands");

  asio::io_context ctx;
  // The same kind of never-ending waits-lane job, but started through blocking() so a task takes
  // its result; now the stop must wait for it.
  auto answered = start(ctx, blocking(Lane::Waits, [released] {
    released.wait();
    return std::optional<int>(7);
  }));
  EXPECT_FALSE(wait_for_blocking_jobs(50ms)) << "its result goes to a task";
  release.set_value();
  EXPECT_TRUE(wait_for_blocking_jobs(30s));
  // After the pool job ends, running ctx delivers its result to the task, so answered is done with
  // 7.
  ctx.run();
  ASSERT_TRUE(answered.done());
  EXPECT_EQ(answered.get(), std::optional<int>(7));
}

}  // namespace
}  // namespace marrowvane_core::async
