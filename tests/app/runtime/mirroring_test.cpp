/*
 * Checks the rules the mirroring runtime uses to share, feed and pace screen captures: whether a
 * running capture's plan serves an asked one, how the per-monitor table of captures loses its
 * watchers, how one encoded frame fans out to every watcher's queue, how sent frames become a
 * timing report, and which bit rate a start gets. `Table` builds a `Captures` table by hand, so
 * the capture-table tests drive `drop_watcher`, `still_sending` and `on_frame` against records
 * whose watchers' queues and wake receivers the test can inspect.
 */
#include "app/runtime/screens/mirroring.h"

#include <gtest/gtest.h>

namespace marrowvane::runtime::mirroring {
namespace {

// Loose cover holds only while every field of the running plan is at least the asked one. A width
// of 999, 29 fps or a fourth field of 99 each fails. Close cover also bounds the product of all
// four fields: 1.21 times passes, about 1.254 times and doubled fps fail.
TEST(Mirroring, CoversAndCoversClosely) {
  const ipc::MirrorPlan asked{1000, 1000, 30, 100};
  struct Case {
    ipc::MirrorPlan running;
    bool loose, strict;
  };
  const Case cases[] = {
      {asked, true, true},
      {{1100, 1100, 30, 100}, true, true},   // 1.21 times the picture
      {{1120, 1120, 30, 100}, true, false},  // about 1.254 times
      {{1000, 1000, 60, 100}, true, false},
      {{999, 100000, 255, 1000}, false, false},
      {{100000, 100000, 29, 1000}, false, false},
      {{1000, 1000, 30, 99}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covers(c.running, asked), c.loose) << c.running.width << "x" << c.running.height;
    EXPECT_EQ(covers_closely(c.running, asked), c.strict) << c.running.width << "x" << c.running.height;
  }
}

// The huge plan is at least as big in every field, so it covers loosely. Its saturated product is
// far above the tiny one's, so it does not cover closely, yet it still matches itself closely.
TEST(Mirroring, HugeProductsSaturateInsteadOfWrapping) {
  // 2^31 × 2^31 × 4 is exactly 2^64: wrapped, it would be 0 and pass as cheaper than 1 × 1.
  const ipc::MirrorPlan huge{1u << 31, 1u << 31, 1, 4};
  const ipc::MirrorPlan tiny{1, 1, 1, 1};
  EXPECT_TRUE(covers(huge, tiny));
  EXPECT_FALSE(covers_closely(huge, tiny));
  EXPECT_TRUE(covers_closely(huge, huge));
}

}  // namespace
}  // namespace marrowvane::runtime::mirroring

#include "tests/support/async_run.h"

namespace marrowvane::runtime::mirroring {
namespace {

using namespace std::chrono_literals;

// Builds capture records straight into a `Captures` table, so `drop_watcher` and `on_frame` can be
// tested without a platform capture.
struct Table {
  Captures captures;
  // Adds a capture of the monitor with these watchers; gives its watchers' wake receivers.
  std::vector<mc::async::Receiver<Wake>> add(uint32_t monitor, std::vector<std::string> peers, bool skip = false) {
    auto record = std::make_unique<RunningCapture>();
    record->id = captures.next_id.fetch_add(1);
    std::vector<mc::async::Receiver<Wake>> woken;
    for (auto& p : peers) {
      // `skip` is the flag `DroppableFramesSkipWatchersThatSkipThem` uses: such a watcher never
      // gets droppable frames.
      auto [w, r] = new_watcher(skip);
      record->watchers->value.emplace(p, std::move(w));
      woken.push_back(std::move(r));
    }
    std::lock_guard lock(captures.mu);
    captures.by_monitor[monitor].push_back(std::move(record));
    return woken;
  }
  // Returns the named peer's send queue on that monitor, or null.
  // `StillSendingComparesTheStreamsQueue` compares these pointers.
  std::shared_ptr<Guarded<mc::video::SendQueue>> queue_of(const std::string& peer, uint32_t monitor) {
    std::lock_guard lock(captures.mu);
    for (auto& r : captures.by_monitor[monitor])
      if (auto it = r->watchers->value.find(peer); it != r->watchers->value.end()) return it->second.queue;
    return nullptr;
  }
};

// Dropping a watcher returns null while others remain. The last one out gets the record back, and
// the monitor's entry is erased.
TEST(Captures, LastWatcherLeavingGivesTheCaptureBack) {
  Table t;
  auto woken = t.add(0, {"a", "b"});
  EXPECT_EQ(drop_watcher(t.captures, "a", 0), nullptr);
  // The stream task learns that its watcher went: its wake channel closed.
  EXPECT_EQ(marrowvane_test::run(woken[0].recv()), std::nullopt);
  auto last = drop_watcher(t.captures, "b", 0);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, 0u);
  EXPECT_FALSE(t.captures.by_monitor.contains(0));

  // Nobody of that name: nothing given back, and an emptied entry goes.
  t.captures.by_monitor[3];
  EXPECT_EQ(drop_watcher(t.captures, "c", 3), nullptr);
  EXPECT_FALSE(t.captures.by_monitor.contains(3));
  EXPECT_EQ(drop_watcher(t.captures, "c", 9), nullptr);
}

// Removing the first record of monitor 1 leaves the record with id 1 at index 0.
TEST(Captures, LaterRecordsMoveUp) {
  Table t;
  t.add(1, {"a"});
  t.add(1, {"b"});
  auto first = drop_watcher(t.captures, "a", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(t.captures.by_monitor[1].size(), 1u);
  EXPECT_EQ(t.captures.by_monitor[1][0]->id, 1u);
}

// `still_sending` matches peer, monitor and the exact queue pointer. A restarted watcher with a
// fresh queue does not count as the old stream.
TEST(Captures, StillSendingComparesTheStreamsQueue) {
  Table t;
  t.add(0, {"a"});
  auto old_queue = t.queue_of("a", 0);
  EXPECT_TRUE(still_sending(t.captures, "a", 0, old_queue));
  // A restart puts in a new watcher with a new queue.
  drop_watcher(t.captures, "a", 0);
  t.add(0, {"a"});
  EXPECT_FALSE(still_sending(t.captures, "a", 0, old_queue));
  EXPECT_TRUE(still_sending(t.captures, "a", 0, t.queue_of("a", 0)));
  EXPECT_FALSE(still_sending(t.captures, "b", 0, old_queue));
  EXPECT_FALSE(still_sending(t.captures, "a", 5, old_queue));
}

// The last byte is `at_ms`, so frames with different times carry different bytes.
marrowvane_platform::EncodedFrame encoded(uint32_t at_ms, bool key, bool droppable, std::optional<uint32_t> capture_ms = {}) {
  return {std::vector<uint8_t>{0, 0, 0, 1, 0x65, uint8_t(at_ms)}, capture_ms, at_ms, key, droppable};
}

TEST(FrameFanOut, OneBufferForEveryWatcherAndAWakeUpEach) {
  Table t;
  auto woken = t.add(0, {"a", "b"});
  auto watchers = t.captures.by_monitor[0][0]->watchers;
  const auto now = mc::clock::Instant(1h);
  on_frame(*watchers, encoded(10, true, false, 7), now);
  auto qa = t.queue_of("a", 0), qb = t.queue_of("b", 0);
  ASSERT_EQ(qa->value.frames.size(), 1u);
  // The same data pointer in both queues shows that the frame was stored once and shared.
  EXPECT_EQ(qa->value.frames[0].data.get(), qb->value.frames[0].data.get());
  for (auto& w : woken) EXPECT_TRUE(w.try_recv());
  // A refused frame still wakes the task, which then asks for a key frame.
  on_frame(*watchers, encoded(20, false, false), now);
  EXPECT_EQ(qa->value.frames.size(), 2u);
  // Each queued frame leaves a timing entry. The first carries the capture time of 7 passed to
  // `encoded`.
  auto& timing = watchers->value.at("a").timing->value;
  ASSERT_EQ(timing.queued.size(), 2u);
  EXPECT_EQ(timing.queued[0].capture_ms, 7u);
  // Only one wake-up waits, however many frames came.
  on_frame(*watchers, encoded(30, false, true), now);
  EXPECT_TRUE(woken[0].try_recv());
  EXPECT_FALSE(woken[0].try_recv());
}

// A droppable frame neither wakes this watcher nor counts as a drop. The following ordinary frame
// does wake it, and the queue counts one drop.
TEST(FrameFanOut, DroppableFramesSkipWatchersThatSkipThem) {
  Table t;
  auto woken = t.add(0, {"relayed"}, true);
  auto watchers = t.captures.by_monitor[0][0]->watchers;
  on_frame(*watchers, encoded(1, false, true), mc::clock::Instant(1h));
  EXPECT_FALSE(woken[0].try_recv());
  EXPECT_EQ(t.queue_of("relayed", 0)->value.dropped, 0u);
  on_frame(*watchers, encoded(2, false, false), mc::clock::Instant(1h));
  EXPECT_TRUE(woken[0].try_recv());
  EXPECT_EQ(t.queue_of("relayed", 0)->value.dropped, 1u);
}

// Sending frame 20 also clears frame 10 ahead of it, leaving frame 30. Frame 30's send time is
// before its queue time, so it counts as 0 ms. Only frame 20 has a capture time, so the report's
// capture time is 8.
TEST(StreamTimings, SentFramesFeedTheReport) {
  StreamTiming timing;
  const auto t0 = mc::clock::Instant(1h);
  EXPECT_EQ(take_report(timing), std::nullopt);
  timing.queued.push_back({t0, 10, 4});
  timing.queued.push_back({t0, 20, 8});
  timing.queued.push_back({t0, 30, std::nullopt});
  // Frame 10 was dropped in the queue; 20 went after 5 ms.
  note_sent(timing, 20, t0 + 5ms);
  ASSERT_EQ(timing.queued.size(), 1u);
  note_sent(timing, 30, t0 - 1ms);
  auto r = take_report(timing);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sent, 2u);
  EXPECT_EQ(r->capture_ms, 8u);
  EXPECT_EQ(r->send_ms, 3u);  // (5 + 0) / 2, half away from zero
  // A second without frames reports nothing; the windows keep their samples.
  EXPECT_EQ(take_report(timing), std::nullopt);
  EXPECT_EQ(timing.send_window.size(), 2u);
}

}  // namespace
}  // namespace marrowvane::runtime::mirroring

namespace marrowvane::runtime::mirroring {
namespace {

using mc::video::MirrorPlan;
using mc::video::Profile;

// Each hevc rate is 0.65 of the h264 rate for the same path. Full-HD direct h264 equals 1920 ×
// 1080 × 30 × 0.07. The 64×64 own-relay plan still gets 300,000.
TEST(MirrorStart, BitRatesByPathAndCodec) {
  const MirrorPlan full_hd{1920, 1080, 30, 100};
  EXPECT_EQ(start_bitrate(full_hd, Profile::Direct, "h264"), 4'354'560u);
  EXPECT_EQ(start_bitrate(full_hd, Profile::Direct, "hevc"), 2'830'464u);
  EXPECT_EQ(start_bitrate(full_hd, Profile::PublicRelay, "h264"), 1'200'000u);
  EXPECT_EQ(start_bitrate(full_hd, Profile::PublicRelay, "hevc"), 780'000u);
  EXPECT_EQ(start_bitrate({64, 64, 1, 50}, Profile::OwnRelay, "h264"), 300'000u);

  // On a direct path the starting rate's ceiling is the start bit rate and its floor is 1,000,000.
  // A plan asking 0 fps gets a `max_fps` of 1.
  auto rate = starting_rate(full_hd, Profile::Direct, "hevc");
  EXPECT_EQ(rate.bitrate, 2'830'464u);
  EXPECT_EQ(rate.ceiling, 2'830'464u);
  EXPECT_EQ(rate.floor, 1'000'000u);
  EXPECT_EQ(rate.fps, 30);
  EXPECT_EQ(starting_rate({640, 360, 0, 100}, Profile::Direct, "h264").max_fps, 1);
}

// `fits_closely` gives the same answers as `covers_closely` above. A 2000×2000 capture is four
// times the wanted picture, so it fits only loosely.
TEST(MirrorStart, FitRules) {
  const MirrorPlan wanted{1000, 1000, 30, 100};
  EXPECT_TRUE(fits_closely({1100, 1100, 30, 100}, wanted));
  EXPECT_FALSE(fits_closely({1120, 1120, 30, 100}, wanted));
  EXPECT_TRUE(fits_loosely({2000, 2000, 60, 400}, wanted));
  EXPECT_FALSE(fits_loosely({2000, 999, 60, 400}, wanted));
  // Half the size of a running capture does not share it closely.
  EXPECT_FALSE(fits_closely({2000, 2000, 30, 100}, wanted));
}

}  // namespace
}  // namespace marrowvane::runtime::mirroring
