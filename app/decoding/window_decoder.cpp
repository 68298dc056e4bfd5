/*
 * Runs the decoding thread for a window's watched stream. start_decoder compares the wanted target
 * and stream with the current ones, resets the frame feed, tells the old thread to stop and spawns
 * a new one, which first waits briefly for its predecessor. take_frame queues incoming frames and
 * their arrival times under w.mu and wakes the thread through frame_ready; the thread decodes each
 * frame, publishes every picture and wakes the window. Keyframe and DecoderFailed Requests go back
 * through w.link.
 */
#include "app/decoding/window_decoder.h"

#include "core/log.h"
#include "core/threads.h"

namespace marrowvane::decoding {

namespace {

constexpr std::string_view kLog = "marrowvane::decoding";
constexpr auto kWindowFrameWait = std::chrono::milliseconds(100);
constexpr auto kPredecessorWait = std::chrono::milliseconds(250);
constexpr size_t kArrivalsKept = 32;
constexpr int kWindowReopens = 2;

float window_millis(mc::clock::Duration d) {
  const float ms = std::chrono::duration<float, std::milli>(d).count();
  // A negative duration becomes 0.
  return ms > 0 ? ms : 0;
}

// Waits up to 250 ms for a thread that was told to stop, then joins or lets it go.
void let_finish(WindowWatch::Running old) {
  if (!mc::threads::join_within(old.thread, *old.finished, kPredecessorWait))
    mc::log::warn(kLog, "the window's last decoder did not stop in time; letting it finish by itself");
}

struct Start {
  std::string codec;
  uint64_t stream = 0;
  uint32_t width = 0, height = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};

void run_window_decoder(std::shared_ptr<WindowWatch> w, Start start, std::optional<WindowWatch::Running> previous) {
  if (previous) let_finish(std::move(*previous));
  auto& stop = *start.stop;
  // Gives null either when stopping, in which case no failure is reported, or when the platform
  // cannot open a decoder, which is reported.
  auto open = [&]() -> std::unique_ptr<marrowvane_platform::ScreenDecoder> {
    if (stop.load()) return nullptr;
    auto opened = w->platform ? w->platform->start_screen_decoder(start.width, start.height, start.codec)
                              : mc::fail("this window has no platform");
    if (!opened) {
      if (!stop.load())
        report_failure(*w, start.stream, fmt::format("This computer could not open a decoder: {}", opened.error().message()));
      return nullptr;
    }
    return std::move(*opened);
  };
  auto decoder = open();
  if (!decoder || stop.load()) return;
  // Each newly opened decoder asks for a keyframe, because frames are skipped until one has been
  // decoded.
  ask_keyframe(*w, start.stream);
  bool decoded_since_open = false;
  int failures = 0;
  while (!stop.load()) {
    std::optional<mc::video::Frame> frame;
    std::optional<mc::clock::Instant> arrival;
    {
      std::unique_lock lock(w->mu);
      auto take = [&] {
        // Frames are taken only while the watch still shows this thread's stream; after a switch
        // the thread idles until its stop flag is set.
        if (w->stream && w->stream->stream == start.stream && !w->feed.ready.empty()) {
          frame = std::move(w->feed.ready.front());
          w->feed.ready.pop_front();
        }
      };
      take();
      if (!frame) {
        // The 100 ms timeout bounds how long a stop goes unnoticed when no frame arrives.
        w->frame_ready.wait_for(lock, kWindowFrameWait);
        take();
      }
    }
    if (!frame) continue;
    // Delta frames before the first decode since opening are skipped.
    if (!frame->key && !decoded_since_open) continue;
    const auto decode_start = mc::clock::now();
    {
      std::lock_guard lock(w->mu);
      // Arrival records up to this frame's number are discarded, and the one that matches gives
      // the wait time: with frames 7 and 8 recorded, decoding 8 drops both and uses 8's time.
      while (!w->arrivals.empty() && w->arrivals.front().first <= frame->seq) {
        if (w->arrivals.front().first == frame->seq) arrival = w->arrivals.front().second;
        w->arrivals.pop_front();
      }
    }
    static const std::vector<uint8_t> kEmpty;
    auto pictures = decoder->decode(frame->data ? *frame->data : kEmpty, frame->key);
    if (stop.load()) return;
    if (!pictures) {
      // Each decode error reopens the decoder; the third error in a row, with no success in
      // between, reports the failure and ends the thread.
      if (failures >= kWindowReopens) {
        report_failure(*w, start.stream,
                       fmt::format("This computer could not decode that screen: {}", pictures.error().message()));
        return;
      }
      mc::log::warn(kLog, "decoding failed: {}; opening the decoder again", pictures.error().message());
      decoder.reset();
      decoder = open();
      if (!decoder || stop.load()) return;
      ask_keyframe(*w, start.stream);
      ++failures;
      decoded_since_open = false;
      continue;
    }
    const auto decode_end = mc::clock::now();
    const float wait_ms = window_millis(decode_start - arrival.value_or(decode_start));
    const float decode_ms = window_millis(decode_end - decode_start);
    for (auto& picture : *pictures) {
      {
        std::lock_guard lock(w->mu);
        // Checked for each picture under w.mu, so nothing is published for a stream the window has
        // left.
        if (!w->stream || w->stream->stream != start.stream) return;
        if (w->publish) w->publish(picture, wait_ms, decode_ms);
      }
      w->pictures.fetch_add(1);
      if (w->wake) w->wake();
    }
    decoded_since_open = true;
    failures = 0;
  }
}

}  // namespace

WindowWatch::~WindowWatch() {
  if (!decoder || !decoder->thread.joinable()) return;
  decoder->stop->store(true);
  frame_ready.notify_all();
  mc::threads::join_or_let_go(decoder->thread);
}

void start_decoder(const std::shared_ptr<WindowWatch>& watch, const std::optional<ipc::Watching>& watching) {
  auto& w = *watch;
  std::optional<std::pair<std::string, uint32_t>> target;
  std::optional<ipc::Incoming> stream;
  if (watching) {
    target = std::pair{watching->peer, watching->monitor};
    stream = watching->decode;
  }
  bool other_target = false;
  {
    std::lock_guard lock(w.mu);
    // Nothing happens when both target and stream are unchanged, so repeated Views do not restart
    // the decoder.
    if (w.target == target && w.stream == stream) return;
    other_target = w.target != target;
    // A new target (peer and monitor) starts a fresh feed; the same target with a new stream only
    // resets the feed.
    if (other_target) w.feed = mc::video::Feed{};
    else w.feed.reset();
    w.arrivals.clear();
    w.target = target;
    w.stream = stream;
  }
  w.frame_ready.notify_all();
  std::optional<WindowWatch::Running> old;
  {
    std::lock_guard lock(w.decoder_mu);
    old = std::exchange(w.decoder, std::nullopt);
  }
  if (old) {
    old->stop->store(true);
    w.frame_ready.notify_all();
  }
  // A new target also clears the window's picture at once through a null publish.
  if (other_target && w.publish) w.publish(nullptr, 0, 0);
  if (!stream) {
    // With no stream to decode, the stopped thread is detached and finishes on its own.
    if (old && old->thread.joinable()) old->thread.detach();
    return;
  }
  Start start{stream->codec, stream->stream, stream->width, stream->height, std::make_shared<std::atomic<bool>>(false)};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    // Held in a shared_ptr so the copyable lambda can carry the old Running into the new thread,
    // which then waits for it.
    auto previous = std::make_shared<std::optional<WindowWatch::Running>>(std::move(old));
    auto thread = mc::threads::spawn("marrowvane-window-decoder", [watch, start, finished, previous] {
      run_window_decoder(watch, start, std::move(*previous));
      finished->store(true);
    });
    std::optional<WindowWatch::Running> found;
    {
      std::lock_guard lock(w.decoder_mu);
      found = std::exchange(w.decoder, WindowWatch::Running{start.stop, finished, std::move(thread)});
    }
    // A Running installed meanwhile by another call is detached rather than joined.
    if (found && found->thread.joinable()) found->thread.detach();
  } catch (const std::exception& e) {
    report_failure(w, stream->stream, fmt::format("Could not start a decoder thread: {}", e.what()));
  }
}

void take_frame(WindowWatch& w, uint64_t stream, uint64_t number, bool key, std::string_view bytes) {
  {
    std::lock_guard lock(w.mu);
    if (!w.stream || w.stream->stream != stream) return;
    // Only the latest 32 arrival times are kept, so the oldest is dropped before a new one is
    // added.
    if (w.arrivals.size() >= kArrivalsKept) w.arrivals.pop_front();
    w.arrivals.emplace_back(number, mc::clock::now());
    auto data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    w.feed.push(mc::video::Frame{std::move(data), number, 0, 0, key});
    // When the feed wants a keyframe, the flag turns into a single Keyframe Request, sent after
    // the lock is released.
    if (!w.feed.wants_key) {
      w.frame_ready.notify_all();
      return;
    }
    w.feed.wants_key = false;
    w.feed.asked = true;
  }
  w.frame_ready.notify_all();
  if (w.link) w.link(ipc::Request{ipc::Request::Keyframe{stream}});
}

void ask_keyframe(WindowWatch& w, uint64_t stream) {
  {
    std::lock_guard lock(w.mu);
    if (!w.stream || w.stream->stream != stream) return;
    w.feed.resync();
    w.feed.wants_key = false;
    w.feed.asked = true;
  }
  if (w.link) w.link(ipc::Request{ipc::Request::Keyframe{stream}});
}

void report_failure(WindowWatch& w, uint64_t stream, std::string why) {
  mc::log::warn(kLog, "{}", why);
  if (w.link) w.link(ipc::Request{ipc::Request::DecoderFailed{stream, std::move(why)}});
}

}  // namespace marrowvane::decoding
