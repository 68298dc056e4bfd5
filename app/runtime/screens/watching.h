// Watching another computer's screen: the one watch this computer keeps, asking the peer for
// the screen, adopting the stream it starts, decoding it on a thread of its own, every way a
// watch ends, and driving the watched computer through its picture. Why a screen cannot be
// watched is said in app/texts/refusals.h, which the window shows too.
//
// Locks: the watch view's lock may be held around the watch lock; every other lock here is taken
// alone. `end_watching`, `give_up_stream` and `stop_decoder` are never called with the watch lock
// held. The engine lock comes before the picture-driving lock (the pointer core's screen sharing).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/ipc/records.h"
#include "core/async/locked.h"
#include "core/clock.h"
#include "core/device.h"
#include "core/keys.h"
#include "core/video/feed.h"
#include "core/video/plan.h"
#include "net/events.h"
#include "platform/picture.h"

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::runtime::watching {

namespace mc = marrowvane_core;
using marrowvane_platform::picture::Picture;

inline constexpr std::string_view kLog = "marrowvane::runtime::watching";

// At most this many (frame number, arrival) pairs are kept for the decoder's wait timing.
inline constexpr size_t kArrivalsKept = 32;

// The current watch.
struct Watch {
  mc::video::Feed feed;
  // The watched computer's pointer in pixels of the sent picture; none while it is hidden.
  std::optional<mc::protocol::Point> pointer;
  std::string peer;
  std::deque<std::pair<uint64_t, mc::clock::Instant>> arrivals;
  // The started stream as announced; its id is what windows name.
  std::optional<ipc::Incoming> incoming;
  std::optional<std::string> blackout_note;
  std::optional<mc::video::MirrorPlan> started;
  std::optional<ipc::SourceTiming> source;
  // The feed's dropped-frame count as last published, and when.
  uint64_t dropped_shown = 0;
  std::optional<mc::clock::Instant> dropped_shown_at;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t monitor = 0;
  // A new screen the peer made for this computer.
  bool made = false;
  bool sharp = false;
  bool relayed = false;
  bool blackout = false;
};

struct PictureTimings {
  std::optional<mc::clock::Instant> at;
  uint64_t pictures = 0;
  float wait_ms = 0;
  float decode_ms = 0;
};

// The running core decoder thread.
struct DecoderThread {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;
};

// The size the window wants pictures at, and a change not asked for yet.
struct ViewSize {
  std::optional<std::pair<uint32_t, uint32_t>> view_size;
  struct Pending {
    uint32_t width = 0, height = 0;
    mc::clock::Instant since;
  };
  std::optional<Pending> pending_size;
};

// Where a window in this process takes each new picture (with its wait and decode times).
using PictureSink = std::function<void(std::shared_ptr<const Picture>, float wait_ms, float decode_ms)>;

// The watch's parts of the shared state.
struct WatchState {
  WatchState() = default;
  // A decoder still running is stopped and waited for.
  ~WatchState();
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;

  // The watch lock and its frame-ready condition.
  std::mutex mu;
  std::optional<Watch> watch;
  std::condition_variable frame_ready;

  std::mutex decoder_mu;
  std::optional<DecoderThread> decoder;

  mc::async::Locked<std::shared_ptr<const Picture>> latest;
  std::atomic<uint64_t> pictures{0};
  mc::async::Locked<PictureTimings> timings;
  mc::async::Locked<PictureSink> sink;

  mc::async::Locked<ViewSize> view;
  std::atomic<uint64_t> streams{0};
  // Set once a window is served over the local socket: from then on watched frames go to the
  // windows, which decode them themselves.
  std::atomic<bool> relaying{false};
};
std::shared_ptr<WatchState> make_watch_state();

// The largest picture this computer can show, in pixels.
std::pair<uint32_t, uint32_t> largest_screen(SharedState& s);
// Asks the peer for that screen; a refusal text, or none when asked.
std::optional<std::string> start_watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made);
// The window's Watch request; a refusal goes into the status.
void watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made);
// The window's picture area in pixels; a size kept for 1.5 s is asked for.
void set_view_size(SharedState& s, uint32_t width, uint32_t height);
// Whether that screen of that computer is the one watched.
bool is_watched(SharedState& s, const std::string& peer, uint32_t monitor);
// The watched pointer, when the watch is still that computer's that screen.
std::optional<mc::protocol::Point> watched_stream_info(SharedState& s, const std::string& peer, uint32_t monitor);

// The stream's life.
void on_mirror_started(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorStarted& m);
void on_mirror_stop(SharedState& s, const std::string& peer, uint32_t monitor, const std::string& reason);
// A frame of the watched screen: into the feed for the core's decoder, or to the windows.
void on_frame(SharedState& s, marrowvane_net::NetEvent::VideoFrame frame);
// The watched stream's timings or pointer; whether what is shown changed.
bool on_timing(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorTiming& m);
bool on_pointer(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorPointer& m);
// The watched peer's session ended.
void on_peer_gone(SharedState& s, const std::string& peer);
// Ends the watch, telling the peer `reason` when given; whether there was one.
bool end_watching(SharedState& s, const std::optional<std::string>& reason);
void stop_watching(SharedState& s);
// This computer cannot show the stream: the peer is told, the reason goes into the status.
void give_up_stream(SharedState& s, const std::string& reason);
void decoder_failed(SharedState& s, uint64_t stream, const std::string& why);
void request_keyframe(SharedState& s, uint64_t stream);
// The core's decoder asks for a key frame: the feed starts again from one.
void ask_keyframe(SharedState& s);
void stop_decoder(SharedState& s);
// After a watch ended by itself: the keep-awake and the driver follow, and the display that
// showed it no longer stands in for the peer's screen.
void put_back_after_watch(SharedState& s);
// The last window let go of the core: the watch ends; whether there was one.
bool release_window(SharedState& s);
// The watch's public record; none without a watch.
std::optional<ipc::Watching> record(SharedState& s);
// The watch into `Status.watching`, and the view marked.
void publish(SharedState& s);
// A changed dropped-frame count is published at most this often.
inline constexpr auto kDroppedShownEvery = std::chrono::milliseconds(250);
// Publishes the watch when its dropped-frame count changed and the last publishing is at least
// `kDroppedShownEvery` old; whether it did.
bool publish_dropped(SharedState& s);

// The core's decoder thread's body.
struct DecoderStart {
  std::string codec;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};
void run_decoder(std::weak_ptr<SharedState> s, DecoderStart start);

// Driving the watched computer through its picture.
void watch_pointer(SharedState& s, double fx, double fy, bool fullscreen);
void watch_button(SharedState& s, mc::keys::MouseButton button, bool down);
void watch_wheel(SharedState& s, float dx, float dy);
void watch_key(SharedState& s, mc::keys::KeyCode code, bool down);
void watch_text(SharedState& s, const std::string& text);
void stop_driving(SharedState& s);
bool phone_accepts_input(SharedState& s, const std::string& peer);

}  // namespace marrowvane::runtime::watching
