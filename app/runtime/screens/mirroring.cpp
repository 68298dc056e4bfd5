/*
 * Decides whether a running capture's plan can serve a request, keeps the capture table's watcher
 * lists, hands each encoded frame to the watchers' send queues and turns queue and send times into
 * per-stream timing means. The capture thread calls on_frame through frame_handler. on_frame
 * pushes shared bytes and a timing record for each watcher and wakes its stream. The stream task
 * later calls note_sent with the frame's stamp to match that record, and take_report to collect
 * the means and the count. Table functions take Captures::mu before a record's watchers lock, and
 * drop_watcher hands back an emptied record for let_go to destroy on a blocking thread.
 */
#include "app/runtime/screens/mirroring.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "core/async/pool.h"

namespace marrowvane::runtime::mirroring {

namespace {

// width × height × detail × fps, held at the top of 64 bits rather than wrapping: a wrapped
// product would make a huge capture look cheap.
uint64_t picture_rate(const ipc::MirrorPlan& p) {
  // Example: 1920×1080 gives area 2,073,600; detail 3 at 60 fps gives 180 per frame, so the rate
  // is 373,248,000. A zero factor gives zero.
  const uint64_t area = uint64_t(p.width) * p.height;
  const uint64_t per_frame = uint64_t(uint32_t(p.detail) * p.fps);
  if (per_frame != 0 && area > std::numeric_limits<uint64_t>::max() / per_frame)
    return std::numeric_limits<uint64_t>::max();
  return area * per_frame;
}

}  // namespace

// Each of the four must be at least the wanted value: a 30 fps capture never covers a 60 fps
// request.
bool covers(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted) {
  return running.width >= wanted.width && running.height >= wanted.height && running.detail >= wanted.detail &&
         running.fps >= wanted.fps;
}

bool covers_closely(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted) {
  if (!covers(running, wanted)) return false;
  // Example: a wanted rate of 100 is served by a running rate of up to 125; 126 fails.
  return double(picture_rate(wanted)) * 1.25 >= double(picture_rate(running));
}

}  // namespace marrowvane::runtime::mirroring

namespace marrowvane::runtime::mirroring {

namespace {

template <class T>
void push_bounded(std::deque<T>& d, T v, size_t limit) {
  // At the limit the oldest entry goes, so the deque never grows past limit.
  if (d.size() >= limit) d.pop_front();
  d.push_back(std::move(v));
}

std::optional<uint16_t> mean_ms(const std::deque<float>& window) {
  if (window.empty()) return std::nullopt;
  double sum = 0;
  for (float v : window) sum += v;
  // The mean is rounded and then clamped into the uint16 range.
  const double mean = std::round(sum / double(window.size()));
  return uint16_t(std::clamp(mean, 0.0, 65535.0));
}

}  // namespace

std::pair<Watcher, mc::async::Receiver<Wake>> new_watcher(bool skip_droppable) {
  // A capacity of one coalesces wake-ups: a full channel already means the stream will wake.
  auto [wake, woken] = mc::async::channel<Wake>(1);
  Watcher w;
  w.queue = std::make_shared<Guarded<mc::video::SendQueue>>();
  w.queue->value.limit = 2;
  w.wake = std::move(wake);
  w.timing = std::make_shared<Guarded<StreamTiming>>();
  w.skip_droppable = skip_droppable;
  return {std::move(w), std::move(woken)};
}

std::unique_ptr<RunningCapture> drop_watcher(Captures& captures, const std::string& peer, uint32_t monitor) {
  std::lock_guard lock(captures.mu);
  auto entry = captures.by_monitor.find(monitor);
  if (entry == captures.by_monitor.end()) return nullptr;
  auto& list = entry->second;
  std::unique_ptr<RunningCapture> emptied;
  // Only the first record serving the peer is changed; the loop stops there.
  for (auto it = list.begin(); it != list.end(); ++it) {
    bool now_empty = false;
    {
      std::lock_guard watchers((*it)->watchers->mu);
      auto& map = (*it)->watchers->value;
      auto found = map.find(peer);
      if (found == map.end()) continue;
      map.erase(found);
      now_empty = map.empty();
    }
    if (now_empty) {
      emptied = std::move(*it);
      list.erase(it);
    }
    break;
  }
  // An emptied list is erased, so by_monitor keeps no empty lists.
  if (list.empty()) captures.by_monitor.erase(entry);
  return emptied;
}

void let_go(std::unique_ptr<RunningCapture> emptied) {
  if (!emptied) return;
  // The record is destroyed when the closure releases it on the blocking thread.
  mc::async::run_blocking([held = std::shared_ptr<RunningCapture>(std::move(emptied))]() mutable { held.reset(); });
}

RunningCapture* serving(Captures& captures, const std::string& peer, uint32_t monitor) {
  auto entry = captures.by_monitor.find(monitor);
  if (entry == captures.by_monitor.end()) return nullptr;
  for (const auto& record : entry->second) {
    std::lock_guard watchers(record->watchers->mu);
    if (record->watchers->value.contains(peer)) return record.get();
  }
  return nullptr;
}

void ask_key_frame(Captures& captures, const std::string& peer, uint32_t monitor) {
  std::lock_guard lock(captures.mu);
  if (auto* record = serving(captures, peer, monitor); record && record->capture) record->capture->request_keyframe();
}

bool still_sending(Captures& captures, const std::string& peer, uint32_t monitor,
                   const std::shared_ptr<Guarded<mc::video::SendQueue>>& queue) {
  std::lock_guard lock(captures.mu);
  auto* record = serving(captures, peer, monitor);
  if (!record) return false;
  std::lock_guard watchers(record->watchers->mu);
  // A restarted stream has a new queue, so an old stream task comparing its own queue gets false.
  return record->watchers->value.at(peer).queue == queue;
}

void on_frame(Watchers& watchers, marrowvane_platform::EncodedFrame frame, mc::clock::Instant now) {
  std::lock_guard lock(watchers.mu);
  bool anyone = false;
  // When every watcher skips this droppable frame, nothing is allocated or queued.
  for (const auto& [peer, w] : watchers.value) anyone = anyone || !(frame.droppable && w.skip_droppable);
  if (!anyone) return;
  // One buffer for every watcher: queues share it, nothing is copied per watcher.
  const mc::video::Bytes bytes = std::make_shared<const std::vector<uint8_t>>(std::move(frame.data));
  for (auto& [peer, w] : watchers.value) {
    if (frame.droppable && w.skip_droppable) continue;
    bool taken = false;
    {
      std::lock_guard queue(w.queue->mu);
      // The queue may refuse the frame; a timing record is kept only for frames it took.
      taken = w.queue->value.push({bytes, frame.at_ms, frame.key, frame.droppable});
    }
    if (taken) {
      std::lock_guard timing(w.timing->mu);
      push_bounded(w.timing->value.queued, {now, frame.at_ms, frame.capture_ms}, StreamTiming::kQueuedLimit);
    }
    // Taken or not: a refused frame may mean the stream must ask for a key frame.
    (void)w.wake.try_send(Wake{});
  }
}

marrowvane_platform::FrameHandler frame_handler(std::shared_ptr<Watchers> watchers) {
  return std::make_shared<const std::function<void(marrowvane_platform::EncodedFrame)>>(
      [watchers = std::move(watchers)](marrowvane_platform::EncodedFrame f) {
        on_frame(*watchers, std::move(f), mc::clock::now());
      });
}

std::optional<TimingReport> take_report(StreamTiming& timing) {
  // std::exchange hands back the count and resets it to zero; the timing windows are left as they
  // are for the next report.
  TimingReport r{mean_ms(timing.capture_window), mean_ms(timing.send_window), std::exchange(timing.sent, 0)};
  if (r.sent == 0) return std::nullopt;
  return r;
}

void note_sent(StreamTiming& timing, uint32_t at_ms, mc::clock::Instant now) {
  // Records stamped up to at_ms are popped; those with an earlier stamp were never sent and are
  // discarded. Example: queued stamps 10, 20 and 30 with at_ms 20 drop 10, record 20 and keep 30.
  while (!timing.queued.empty() && timing.queued.front().at_ms <= at_ms) {
    const auto record = timing.queued.front();
    timing.queued.pop_front();
    if (record.at_ms != at_ms) continue;
    if (record.capture_ms) push_bounded(timing.capture_window, float(*record.capture_ms), StreamTiming::kWindow);
    // Milliseconds from queueing to send, zero if the clock went back; a non-finite result is left
    // out of the window.
    const float waited = now > record.queued_at
                             ? std::chrono::duration<float>(now - record.queued_at).count() * 1000.0f
                             : 0.0f;
    if (std::isfinite(waited)) push_bounded(timing.send_window, waited, StreamTiming::kWindow);
    ++timing.sent;
  }
}

}  // namespace marrowvane::runtime::mirroring
