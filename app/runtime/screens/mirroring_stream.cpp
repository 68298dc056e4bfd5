// Part of the mirroring module: one watcher's stream task.
#include <algorithm>

#include "app/runtime/loop.h"
#include "app/runtime/screens/mirroring.h"
#include "app/runtime/state.h"
#include "core/async/pool.h"
#include "core/log.h"

namespace marrowvane::runtime::mirroring {

namespace {

using mc::protocol::Message;

// Under `captures`: runs `fn` on the record of the monitor with this id, when it is listed.
template <class F>
void with_record(Captures& captures, uint32_t monitor, uint64_t id, F fn) {
  std::lock_guard lock(captures.mu);
  auto entry = captures.by_monitor.find(monitor);
  if (entry == captures.by_monitor.end()) return;
  for (auto& record : entry->second)
    if (record->id == id) return fn(*record);
}

std::optional<std::string> ended(Captures& captures, uint32_t monitor, uint64_t id) {
  std::optional<std::string> reason;
  with_record(captures, monitor, id, [&](RunningCapture& r) {
    if (r.capture) reason = r.capture->ended();
  });
  return reason;
}

// Tells the stream's end off the runtime's threads: stopping a capture waits for its thread.
void end_stream(const std::shared_ptr<SharedState>& s, const StreamSetup& setup, std::optional<std::string> reason) {
  mc::async::run_blocking([s, peer = setup.peer, monitor = setup.monitor, queue = setup.queue,
                           reason = std::move(reason)] { on_capture_stopped(*s, peer, monitor, queue, reason); });
}

}  // namespace

mc::async::Task<void> stream_task(std::weak_ptr<SharedState> weak, StreamSetup setup) {
  auto next_tick = mc::clock::now();
  for (;;) {
    auto woke = co_await mc::async::timeout_at(next_tick, setup.woken.recv());
    auto s = weak.lock();
    if (!s) co_return;
    auto& captures = s->sending->captures;
    if (!woke) {
      // A late tick is delayed, never followed by a burst.
      next_tick = std::max(next_tick + std::chrono::seconds(1), mc::clock::now());
      if (auto reason = ended(captures, setup.monitor, setup.capture_id)) {
        end_stream(s, setup, std::move(reason));
        co_return;
      }
      std::optional<TimingReport> report;
      {
        std::lock_guard lock(setup.timing->mu);
        report = take_report(setup.timing->value);
      }
      if (!report) continue;
      uint32_t bitrate = 0;
      with_record(captures, setup.monitor, setup.capture_id, [&](RunningCapture& r) { bitrate = r.bitrate; });
      s->net->peers().send(setup.peer, Message(Message::MirrorTiming{setup.monitor, report->capture_ms, report->send_ms,
                                                                     bitrate / 1000,
                                                                     uint8_t(std::min<uint32_t>(report->sent, 255))}));
      continue;
    }
    if (!*woke) {
      // The watcher was taken out of its capture.
      end_stream(s, setup, ended(captures, setup.monitor, setup.capture_id));
      co_return;
    }
    bool ask = false;
    {
      std::lock_guard lock(setup.queue->mu);
      auto& q = setup.queue->value;
      if (q.waiting_for_key && !q.key_asked) ask = q.key_asked = true;
    }
    if (ask) ask_key_frame(captures, setup.peer, setup.monitor);
    for (;;) {
      // The place in the peer's channel comes first and the frame after it: frames that gather
      // while the channel is full are dropped in the queue by its rules, so what goes is the
      // oldest of the newest, never one that waited out the back-pressure.
      s.reset();
      auto permit = co_await setup.video.reserve();
      s = weak.lock();
      if (!s) co_return;
      if (!permit) {
        // The peer's video stream may have been opened again: go on there from a key frame.
        auto again = s->net->peers().video_sender(setup.peer);
        auto* fresh = std::get_if<mc::async::Sender<marrowvane_net::VideoFrame>>(&again);
        if (!fresh || fresh->same_channel(setup.video) || fresh->is_closed()) {
          end_stream(s, setup, std::nullopt);
          co_return;
        }
        setup.video = std::move(*fresh);
        ask_key_frame(s->sending->captures, setup.peer, setup.monitor);
        continue;
      }
      std::optional<mc::video::Pending> next;
      {
        std::lock_guard lock(setup.queue->mu);
        auto& frames = setup.queue->value.frames;
        if (frames.empty()) break;
        next = std::move(frames.front());
        frames.pop_front();
      }
      marrowvane_net::VideoFrame frame{setup.monitor, setup.numbering->next(), next->at_ms, next->key, next->data};
      // A channel closed since the place was held: the next reservation finds it closed.
      if (!std::move(*permit).send(std::move(frame))) continue;
      std::lock_guard lock(setup.timing->mu);
      note_sent(setup.timing->value, next->at_ms, mc::clock::now());
    }
  }
}

}  // namespace marrowvane::runtime::mirroring

namespace marrowvane::runtime::mirroring {

void honour_held_keyframe(RunningCapture& record, std::optional<uint32_t> rtt_ms, mc::clock::Instant now) {
  std::lock_guard lock(record.gate->mu);
  auto& gate = record.gate->value;
  if (!gate.pending || !gate.due(now, rtt_ms)) return;
  gate.pending = false;
  gate.last = now;
  if (record.capture) record.capture->request_keyframe();
}

void on_keyframe_request(SharedState& s, const std::string& peer, uint32_t monitor, std::optional<uint32_t> rtt_ms) {
  auto& captures = s.sending->captures;
  std::lock_guard lock(captures.mu);
  auto* record = serving(captures, peer, monitor);
  if (!record) return;
  {
    std::lock_guard gate(record->gate->mu);
    ++record->gate->value.requests;
    record->gate->value.pending = true;
  }
  honour_held_keyframe(*record, rtt_ms, mc::clock::now());
}

}  // namespace marrowvane::runtime::mirroring
