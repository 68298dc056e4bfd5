// Sending this computer's screens: the table of running captures and their watchers, and the
// fan-out of every compressed frame to the watchers' queues.
//
// One capture runs per screen and plan; each serves one or more watchers, each with its own
// send queue (the stream's identity), wake-up channel, timing and stream task. The video host
// records what was decided for each stream; this table records what runs.
//
// Locks: `Captures::mu`, then one record's `watchers`, then one watcher's `queue` or `timing`
// (never both); `Captures::mu`, then one record's `gate`. Never held with the video host's lock.
// A record taken out of the table is dropped by the caller after every lock is released:
// dropping it stops its capture, which waits for the capture's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/records.h"
#include "core/async/channel.h"
#include "core/async/locked.h"
#include "core/async/task.h"
#include "net/events.h"
#include "core/clock.h"
#include "core/video/host.h"
#include "core/video/numbering.h"
#include "core/video/rate.h"
#include "platform/platform.h"

namespace marrowvane::runtime::mirroring {

namespace mc = marrowvane_core;

// The running plan is at least the requested one in size, detail and frame rate.
bool covers(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted);
// It covers the request and carries at most a quarter more picture per second.
bool covers_closely(const ipc::MirrorPlan& running, const ipc::MirrorPlan& wanted);

// One stream's timings, filled by the fan-out and the stream task.
struct StreamTiming {
  struct Queued {
    mc::clock::Instant queued_at;
    uint32_t at_ms = 0;
    std::optional<uint32_t> capture_ms;
  };
  static constexpr size_t kQueuedLimit = 64;
  static constexpr size_t kWindow = 60;
  std::deque<Queued> queued;
  std::deque<float> capture_window;
  std::deque<float> send_window;
  // Frames sent since the last report.
  uint32_t sent = 0;
};

template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

struct Wake {};

struct Watcher {
  // The stream's identity: a restart makes a new one.
  std::shared_ptr<Guarded<mc::video::SendQueue>> queue;
  // Holds one pending wake-up; dropping the watcher closes it, which ends its stream task.
  mc::async::Sender<Wake> wake;
  std::shared_ptr<Guarded<StreamTiming>> timing;
  // Frames nothing depends on are not queued for this watcher (a relayed watcher on a capture
  // opened for a direct path).
  bool skip_droppable = false;
};

// A new watcher, waiting for a key frame, and the receiving end of its wake-ups.
std::pair<Watcher, mc::async::Receiver<Wake>> new_watcher(bool skip_droppable);

using Watchers = Guarded<std::map<std::string, Watcher>>;

struct RunningCapture {
  std::string codec;
  std::unique_ptr<marrowvane_platform::ScreenCapture> capture;
  // Shared with the capture's frame callback.
  std::shared_ptr<Watchers> watchers = std::make_shared<Watchers>();
  uint64_t id = 0;
  std::shared_ptr<Guarded<mc::video::KeyframeGate>> gate = std::make_shared<Guarded<mc::video::KeyframeGate>>();
  mc::video::MirrorPlan plan;
  uint32_t bitrate = 0;
  mc::video::Profile profile = mc::video::Profile::Direct;
};

struct Captures {
  std::mutex mu;
  // By screen number, in the order the captures were added; no empty lists.
  std::map<uint32_t, std::vector<std::unique_ptr<RunningCapture>>> by_monitor;
  std::atomic<uint64_t> next_id{0};
};

// With `captures.mu` held: the first record of the monitor that serves the peer, or none.
RunningCapture* serving(Captures& captures, const std::string& peer, uint32_t monitor);
// The capture that serves the peer's stream of that screen makes a key frame next, whatever
// its gate says.
void ask_key_frame(Captures& captures, const std::string& peer, uint32_t monitor);
// Takes the peer out of the monitor's captures: the record it was the last watcher of, which
// the caller drops after letting go of every lock.
std::unique_ptr<RunningCapture> drop_watcher(Captures& captures, const std::string& peer, uint32_t monitor);
// Drops an emptied record on a blocking thread: stopping its capture waits for the capture's
// thread, which a runtime thread must not.
void let_go(std::unique_ptr<RunningCapture> emptied);
// Whether the peer's stream of that screen is still the one with this queue.
bool still_sending(Captures& captures, const std::string& peer, uint32_t monitor,
                   const std::shared_ptr<Guarded<mc::video::SendQueue>>& queue);

// The capture's frame callback: queues the frame for each watcher (sharing its bytes) and wakes
// their stream tasks. Runs on the capture's thread.
void on_frame(Watchers& watchers, marrowvane_platform::EncodedFrame frame, mc::clock::Instant now);
marrowvane_platform::FrameHandler frame_handler(std::shared_ptr<Watchers> watchers);

// What one tick of a stream reports: the timing means of the last 60 frames and the frames sent
// since the last tick; none when nothing was sent.
struct TimingReport {
  std::optional<uint16_t> capture_ms;
  std::optional<uint16_t> send_ms;
  uint32_t sent = 0;
};
std::optional<TimingReport> take_report(StreamTiming& timing);
// Notes that the frame stamped `at_ms` was sent now: its queueing record gives its timings;
// records of frames dropped before it go.
void note_sent(StreamTiming& timing, uint32_t at_ms, mc::clock::Instant now);

}  // namespace marrowvane::runtime::mirroring

namespace marrowvane::runtime {
struct SharedState;
}

namespace marrowvane::runtime::mirroring {

inline constexpr std::string_view kLog = "marrowvane::runtime::mirroring";

// What this computer sends: the video host's ledger under its lock, and what runs. The host's
// lock and `captures` are never held together.
struct Sending {
  mc::async::Locked<mc::video::Host> host;
  Captures captures;
  // Per peer whose path changed while it was sent a screen: when it last changed. Only its
  // settle task removes an entry.
  mc::async::Locked<std::map<std::string, mc::clock::Instant>> settling;
};
std::shared_ptr<Sending> make_sending();

// The bit rate bounds of a path (floor, ceiling), bits a second.
std::pair<uint32_t, uint32_t> bitrate_bounds(mc::video::Profile profile);
// The bit rate a new capture of that plan runs at on that path, and with that codec.
uint32_t start_bitrate(const mc::video::MirrorPlan& plan, mc::video::Profile profile, const std::string& codec);
// Whether a running plan serves a wanted one: never smaller; closely, also at most a quarter
// more picture a second.
bool fits_closely(const mc::video::MirrorPlan& running, const mc::video::MirrorPlan& wanted);
bool fits_loosely(const mc::video::MirrorPlan& running, const mc::video::MirrorPlan& wanted);

// How a stream to that peer travels, or why it cannot.
mc::video::OrRefusal<mc::video::Profile> path_profile(SharedState& s, const std::string& peer, uint32_t monitor);
// A watcher's request for one of this computer's screens: refused or started.
void on_mirror_request(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorRequest& request);
void start_mirroring(SharedState& s, const std::string& peer, uint32_t monitor, const mc::video::MirrorPlan& plan,
                     const std::string& codec, mc::video::Profile profile);
void refuse_mirror(SharedState& s, const std::string& peer, uint32_t monitor, const std::string& reason);
// Adds the watcher to the best fitting running capture of the screen: its plan and id.
std::optional<std::pair<mc::video::MirrorPlan, uint64_t>> share_mirror(
    SharedState& s, const std::string& peer, uint32_t monitor, const mc::video::MirrorPlan& wanted,
    mc::video::Profile profile, const std::string& codec, Watcher watcher,
    bool (*fits)(const mc::video::MirrorPlan&, const mc::video::MirrorPlan&), bool loose);

// A watcher asks for a key frame: honoured at once when the capture's gate is due, else held
// until it is.
void on_keyframe_request(SharedState& s, const std::string& peer, uint32_t monitor, std::optional<uint32_t> rtt_ms);
// A held request that is due now goes to the encoder.
void honour_held_keyframe(RunningCapture& record, std::optional<uint32_t> rtt_ms, mc::clock::Instant now);

// Stops one stream; whether the host had it.
bool stop_stream(SharedState& s, const std::string& peer, uint32_t monitor);
// A stream's capture ended or its channel went: stopped and told, when it is still current.
void on_capture_stopped(SharedState& s, const std::string& peer, uint32_t monitor,
                        const std::shared_ptr<Guarded<mc::video::SendQueue>>& queue,
                        const std::optional<std::string>& reason);
void stop_all_streams(SharedState& s, const std::string& reason);
// A peer went: its streams stop without a word to it.
void forget_peer(SharedState& s, const std::string& peer);
// What is sent, into the status the windows show.
void publish_sending(SharedState& s);

// One watcher's stream: numbers its frames and puts them on the peer's video channel, asks the
// encoder for key frames when its queue needs one and reports its timings once a second.
struct StreamSetup {
  std::string peer;
  uint32_t monitor = 0;
  uint64_t capture_id = 0;
  std::shared_ptr<Guarded<mc::video::SendQueue>> queue;
  std::shared_ptr<Guarded<StreamTiming>> timing;
  mc::async::Receiver<Wake> woken;
  mc::async::Sender<marrowvane_net::VideoFrame> video;
  std::shared_ptr<mc::video::Numbering> numbering;
};
mc::async::Task<void> stream_task(std::weak_ptr<SharedState> s, StreamSetup setup);

// One running capture's rate task: every 500 ms its watchers' round trips, drops and key-frame
// asks steer its bit rate and frame rate; it ends when the capture is no longer listed.
struct RateSetup {
  std::string codec;
  uint64_t capture_id = 0;
  mc::video::MirrorPlan plan;
  uint32_t monitor = 0;
  mc::video::Profile profile = mc::video::Profile::Direct;
};
// One watcher's pointer task: every 12 ms (at most one message per 4 ms) this computer's pointer
// on the mirrored screen, in pixels of the sent picture, or none while it is elsewhere; only
// changes are sent. It ends with the stream or the peer.
struct PointerSetup {
  std::string peer;
  uint32_t monitor = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<Guarded<mc::video::SendQueue>> queue;
};
mc::async::Task<void> pointer_task(std::weak_ptr<SharedState> s, PointerSetup setup);
// Where this computer's pointer is on a picture of that screen sent at width × height.
std::optional<mc::protocol::Point> pointer_on_picture(SharedState& s, uint32_t monitor, uint32_t width,
                                                      uint32_t height);

// A peer's path changed: its streams are re-decided once the path has been quiet for 3 s.
void spawn_streams_task(SharedState& s, const std::string& peer);
mc::async::Task<void> settle_task(std::weak_ptr<SharedState> s, std::string peer);
// Restarts the peer's streams whose path now gives another profile, and stops those it refuses.
void adjust_streams(SharedState& s, const std::string& peer);
void adjust_all_streams(SharedState& s);

mc::video::Rate starting_rate(const mc::video::MirrorPlan& plan, mc::video::Profile profile, const std::string& codec);
mc::async::Task<void> rate_task(std::weak_ptr<SharedState> s, RateSetup setup);

}  // namespace marrowvane::runtime::mirroring
