// Part of the mirroring module: each running capture's rate task, which steers its encoder
// twice a second from what its watchers experience and honours key-frame asks the gate held.
#include <algorithm>

#include "app/runtime/screens/mirroring.h"
#include "app/runtime/state.h"
#include "core/async/time.h"
#include "core/log.h"

namespace marrowvane::runtime::mirroring {

namespace {

// Each capture's rate is stepped every half second.
constexpr auto kRateTick = std::chrono::milliseconds(500);

}  // namespace

// The floor comes from the profile's bounds and the ceiling is the start, raised to the floor if
// lower. Example: OwnRelay with a start of 1,000,000 gives floor 300,000 and ceiling 1,000,000.
// The fps is at least 1, so a plan with fps 0 still gets a frame rate.
mc::video::Rate starting_rate(const mc::video::MirrorPlan& plan, mc::video::Profile profile, const std::string& codec) {
  const uint32_t floor = bitrate_bounds(profile).first;
  // The capture starts at the top of what the rate may raise it to.
  const uint32_t start = start_bitrate(plan, profile, codec);
  return mc::video::Rate::start(start, floor, std::max(floor, start), std::max<uint8_t>(plan.fps, 1));
}

// Each tick finds its capture by monitor and capture id, and ends if the capture is no longer
// listed. It sums the watchers' drop counters, takes the worst known round trip and the gate's
// request count, feeds these to the rate, and applies any new bitrate or frame rate to the
// encoder.
mc::async::Task<void> rate_task(std::weak_ptr<SharedState> weak, RateSetup setup) {
  auto rate = starting_rate(setup.plan, setup.profile, setup.codec);
  uint64_t last_dropped = 0, last_requests = 0;
  std::vector<std::string> last_watchers;
  auto next_tick = mc::clock::now();
  for (;;) {
    (void)co_await mc::async::sleep_until(next_tick);
    // A late tick moves the schedule to now, so ticks never come in a burst.
    next_tick = std::max(next_tick + kRateTick, mc::clock::now());
    auto s = weak.lock();
    if (!s) co_return;
    auto& captures = s->sending->captures;
    std::optional<uint32_t> changed_to, queueing_above;
    {
      std::lock_guard lock(captures.mu);
      auto entry = captures.by_monitor.find(setup.monitor);
      RunningCapture* record = nullptr;
      if (entry != captures.by_monitor.end())
        for (auto& r : entry->second)
          if (r->id == setup.capture_id) record = r.get();
      if (!record) co_return;
      std::vector<std::string> peers;
      uint64_t dropped_sum = 0;
      {
        std::lock_guard watchers(record->watchers->mu);
        for (const auto& [peer, w] : record->watchers->value) {
          peers.push_back(peer);
          std::lock_guard queue(w.queue->mu);
          dropped_sum += w.queue->value.dropped;
        }
      }
      std::optional<uint32_t> rtt;
      for (const auto& p : peers)
        if (auto r = s->net->peers().rtt_ms(p)) rtt = std::max(rtt.value_or(0), *r);
      // When the set of watchers changes, the rate forgets its round-trip history.
      if (peers != last_watchers) {
        rate.forget_round_trips();
        last_watchers = peers;
      }
      const bool throttled = s->net->dials().relay_holds(setup.profile != mc::video::Profile::Direct);
      honour_held_keyframe(*record, rtt, mc::clock::now());
      uint64_t requests = 0;
      {
        std::lock_guard gate(record->gate->mu);
        requests = record->gate->value.requests;
      }
      // Both counters are cumulative, so any rise since the last tick counts as a drop. Example:
      // dropped_sum 7 after 5 sets dropped.
      const bool dropped = dropped_sum > last_dropped || requests > last_requests;
      last_dropped = dropped_sum;
      last_requests = requests;
      const uint8_t fps_before = rate.fps;
      const auto [changed, bitrate] = rate.observe({rtt, dropped, throttled});
      // record->bitrate is kept even without a capture object? No: it changes only when the
      // capture exists, and it is the value the stream task reports to watchers.
      if (changed && record->capture) {
        record->capture->set_bitrate(bitrate);
        record->bitrate = bitrate;
        changed_to = bitrate;
        queueing_above = rate.queueing_threshold();
      }
      if (rate.fps != fps_before) {
        mc::log::debug(kLog, "screen {} at its floor: {} frames a second", setup.monitor, int(rate.fps));
        if (record->capture) record->capture->set_frame_rate(rate.fps);
      }
    }
    // The log line is written after the captures lock is released.
    if (changed_to)
      mc::log::debug(kLog, "screen {} is now being encoded at {} kbit/s{}", setup.monitor, *changed_to / 1000,
                     queueing_above ? fmt::format(" (queueing above {} ms)", *queueing_above) : std::string());
  }
}

}  // namespace marrowvane::runtime::mirroring
