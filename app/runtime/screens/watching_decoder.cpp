// The core's decoder thread: takes the watched stream's frames in order from the feed, decodes
// them and publishes the newest picture with its wait and decode times.
#include "app/runtime/state.h"
#include "app/runtime/screens/watching.h"

namespace marrowvane::runtime::watching {

namespace {

namespace log = mc::log;

constexpr auto kDecoderFrameWait = std::chrono::milliseconds(100);
// The third failure in a row without a decoded frame between gives the stream up.
constexpr int kDecoderReopens = 2;

float decode_millis(mc::clock::Duration d) {
  const float ms = std::chrono::duration<float, std::milli>(d).count();
  return ms > 0 ? ms : 0;
}

// The next frame in order, waiting up to 100 ms for one.
std::optional<mc::video::Frame> take_frame(WatchState& ws) {
  std::unique_lock lock(ws.mu);
  auto take = [&]() -> std::optional<mc::video::Frame> {
    if (!ws.watch || ws.watch->feed.ready.empty()) return std::nullopt;
    auto frame = std::move(ws.watch->feed.ready.front());
    ws.watch->feed.ready.pop_front();
    return frame;
  };
  if (auto frame = take()) return frame;
  ws.frame_ready.wait_for(lock, kDecoderFrameWait);
  return take();
}

// The frame's arrival; pairs that can no longer match go.
std::optional<mc::clock::Instant> arrival_of(WatchState& ws, uint64_t seq) {
  std::lock_guard lock(ws.mu);
  if (!ws.watch) return std::nullopt;
  auto& arrivals = ws.watch->arrivals;
  std::optional<mc::clock::Instant> at;
  while (!arrivals.empty() && arrivals.front().first <= seq) {
    if (arrivals.front().first == seq) at = arrivals.front().second;
    arrivals.pop_front();
  }
  return at;
}

}  // namespace

void run_decoder(std::weak_ptr<SharedState> weak, DecoderStart start) {
  std::shared_ptr<WatchState> ws;
  std::shared_ptr<marrowvane_platform::Platform> platform;
  const mc::clock::Clock* clock = nullptr;
  {
    auto s = weak.lock();
    if (!s) return;
    ws = s->watching;
    platform = s->platform;
    clock = s->clock;
  }
  auto& stop = *start.stop;
  // Runs `f` on the shared state while it is still there.
  auto with_state = [&](auto&& f) {
    if (auto s = weak.lock()) f(*s);
  };
  auto open = [&]() -> std::unique_ptr<marrowvane_platform::ScreenDecoder> {
    auto opened = platform->start_screen_decoder(start.width, start.height, start.codec);
    if (!opened) {
      if (!stop.load())
        with_state([&](SharedState& s) {
          give_up_stream(s, fmt::format("This computer could not open a decoder: {}", opened.error().message()));
        });
      return nullptr;
    }
    return std::move(*opened);
  };

  auto decoder = open();
  if (!decoder || stop.load()) return;
  with_state([](SharedState& s) { ask_keyframe(s); });
  bool decoded_since_open = false;
  int failures = 0;
  while (!stop.load()) {
    auto frame = take_frame(*ws);
    if (!frame) {
      // A count that rose while publishing was held back shows once the stream goes quiet.
      with_state([](SharedState& s) { publish_dropped(s); });
      continue;
    }
    if (!frame->key && !decoded_since_open) continue;
    const auto decode_start = clock->now();
    const auto arrival = arrival_of(*ws, frame->seq).value_or(decode_start);
    static const std::vector<uint8_t> kEmpty;
    const auto& bytes = frame->data ? *frame->data : kEmpty;
    auto pictures = decoder->decode(bytes, frame->key);
    if (stop.load()) return;
    if (!pictures) {
      if (failures >= kDecoderReopens) {
        with_state([&](SharedState& s) {
          give_up_stream(s, fmt::format("This computer could not decode that screen: {}", pictures.error().message()));
        });
        return;
      }
      log::warn(kLog, "decoding failed: {}; opening the decoder again", pictures.error().message());
      decoder.reset();
      decoder = open();
      if (stop.load() || !decoder) return;
      with_state([](SharedState& s) { ask_keyframe(s); });
      ++failures;
      decoded_since_open = false;
      continue;
    }
    const auto decode_end = clock->now();
    const float wait_ms = decode_millis(decode_start - arrival);
    const float decode_ms = decode_millis(decode_end - decode_start);
    for (auto& picture : *pictures) {
      *ws->latest.lock() = picture;
      const uint64_t count = ws->pictures.fetch_add(1) + 1;
      *ws->timings.lock() = PictureTimings{decode_end, count, wait_ms, decode_ms};
      if (auto sink = *ws->sink.lock()) sink(picture, wait_ms, decode_ms);
      with_state([](SharedState& s) { mark_changed(s); });
    }
    decoded_since_open = true;
    failures = 0;
  }
}

}  // namespace marrowvane::runtime::watching
