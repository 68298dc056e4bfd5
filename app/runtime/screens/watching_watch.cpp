// The watch: asking a peer for its screen, adopting the stream it starts and every way the watch
// ends.
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/runtime/screens/screen_roles.h"
#include "app/runtime/state.h"
#include "app/runtime/step.h"
#include "app/runtime/screens/watching.h"
#include "app/texts/refusals.h"
#include "core/threads.h"

namespace marrowvane::runtime::watching {

namespace {

using mc::protocol::Message;
namespace log = mc::log;

// How long a reported picture size must hold before it is asked for.
constexpr auto kSizeSettles = std::chrono::milliseconds(1500);
// How long a stop waits for the decoder thread before letting it finish by itself.
constexpr auto kDecoderStopWait = std::chrono::milliseconds(250);

bool watch_send(SharedState& s, const std::string& to, Message message) {
  return s.net && s.net->peers().send(to, std::move(message));
}

// The watch is that peer's that screen.
bool is_stream(const std::optional<Watch>& w, const std::string& peer, uint32_t monitor) {
  return w && w->peer == peer && w->monitor == monitor;
}

// NaN and non-positive values give 0, and values at or above the `uint32_t` range saturate.
// Anything else is truncated, so 1919.9 gives 1919.
uint32_t to_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// The screen-sharing record's copy of what is watched, which the frame router and the
// housekeeping read.
void note_watched(SharedState& s, std::optional<std::pair<std::string, uint32_t>> watched) {
  // Replaces the copy under the screen-sharing lock. None clears it.
  s.pointer.screen_sharing.lock()->watching = std::move(watched);
}

// The windows' video feeds, once the core serves windows over the local socket; none while it
// decodes watched streams itself.
std::shared_ptr<ipc::WindowFeeds> relay(SharedState& s) {
  // The first call that finds both served feeds and at least one served window switches to
  // relaying, and relaying then stays set. With no served feeds this gives null even after
  // relaying was set.
  auto feeds = *s.feed.served_feeds.lock();
  if (!feeds) return nullptr;
  if (!s.watching->relaying.load()) {
    if (s.feed.served_windows.load() == 0) return nullptr;
    s.watching->relaying.store(true);
  }
  return feeds;
}

// The dropped-frame count changed since it was last published, and that was long enough ago.
bool dropped_publish_due(const Watch& w, mc::clock::Instant now) {
  // For example, with 5 dropped, 3 shown and the last publishing 100 ms ago, this stays false
  // until 250 ms have passed. When nothing has been published yet, any change is due.
  if (w.feed.dropped == w.dropped_shown) return false;
  return !w.dropped_shown_at || now - *w.dropped_shown_at >= kDroppedShownEvery;
}

}  // namespace

std::shared_ptr<WatchState> make_watch_state() { return std::make_shared<WatchState>(); }

WatchState::~WatchState() {
  // The stop flag is set and waiters are woken before the join, so a decoder blocked in its frame
  // wait returns at once.
  if (!decoder || !decoder->thread.joinable()) return;
  decoder->stop->store(true);
  frame_ready.notify_all();
  mc::threads::join_or_let_go(decoder->thread);
}

std::pair<uint32_t, uint32_t> largest_screen(SharedState& s) {
  // Starts from a floor of 1280×720. Each monitor's size is multiplied by its scale, with a
  // non-finite or non-positive scale counting as 1. Width and height are maxed separately, so they
  // can come from different monitors; a 1920×1080 monitor at 1.5 gives 2880×1620.
  uint32_t width = 1280, height = 720;
  if (!s.local_info) return {width, height};
  auto info = s.local_info->read();
  for (const auto& m : info->monitors) {
    const float scale = std::isfinite(m.scale) && m.scale > 0 ? m.scale : 1.0f;
    width = std::max(width, to_u32(static_cast<float>(std::max(m.rect.w, 0)) * scale));
    height = std::max(height, to_u32(static_cast<float>(std::max(m.rect.h, 0)) * scale));
  }
  return {width, height};
}

bool is_watched(SharedState& s, const std::string& peer, uint32_t monitor) {
  auto& w = *s.watching;
  std::lock_guard lock(w.mu);
  return is_stream(w.watch, peer, monitor);
}

std::optional<mc::protocol::Point> watched_stream_info(SharedState& s, const std::string& peer, uint32_t monitor) {
  auto& w = *s.watching;
  std::lock_guard lock(w.mu);
  if (!is_stream(w.watch, peer, monitor)) return std::nullopt;
  return w.watch->pointer;
}

std::optional<std::string> start_watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  std::optional<mc::device::DeviceInfo> device;
  {
    // The peer's device is copied under the engine lock, and its link state is read under the
    // status lock. The two locks are never held together.
    auto engine = s.pointer.engine.lock();
    if (*engine)
      if (auto it = (*engine)->known.find(peer); it != (*engine)->known.end()) device = it->second;
  }
  bool link_known = false;
  std::optional<bool> direct;
  {
    auto status = s.feed.status.lock();
    if (auto it = status->connected.find(peer); it != status->connected.end()) {
      link_known = true;
      direct = it->second.direct;
    }
  }
  std::optional<std::string> decode;
  if (auto why = s.platform->screen_decoding()) decode = std::string(*why);
  // `refusal_text` decides from the device, the link and the platform's decoding support whether
  // the screen may be watched. Its text is returned as it stands.
  auto [refused, _] = texts::refusal_text(device ? &*device : nullptr, link_known, direct, decode);
  if (refused) return refused;
  // A screen made for this computer may not be in its copy of the peer's screens yet.
  if (device->mirroring && !made) {
    const size_t screens = device->monitors.empty() ? device->shared_screens.size() : device->monitors.size();
    if (monitor >= screens) return "That screen is no longer there.";
  }
  // The size asked for is the largest local screen, capped by the window's picture area once that
  // is known.
  auto [w, h] = largest_screen(s);
  {
    auto view = s.watching->view.lock();
    if (view->view_size) {
      w = std::min(w, view->view_size->first);
      h = std::min(h, view->view_size->second);
    }
  }
  const bool sharp = s.config.lock()->screen_motion == mc::config::ScreenMotion::Sharp;
  auto& ws = *s.watching;
  bool refreshed = false;
  {
    std::lock_guard lock(ws.mu);
    // Asking again for the screen already watched refreshes that watch in place. The stream, the
    // feed and the arrivals are reset, and `made` stays set once it was set.
    if (is_stream(ws.watch, peer, monitor)) {
      auto& watch = *ws.watch;
      watch.started.reset();
      watch.incoming.reset();
      watch.source.reset();
      watch.feed.reset();
      watch.relayed = false;
      watch.arrivals.clear();
      watch.max_width = w;
      watch.max_height = h;
      watch.sharp = sharp;
      watch.made = watch.made || made;
      refreshed = true;
    }
  }
  // Any other watch is ended first, and its peer is told the switch. `end_watching` runs without
  // the watch lock, as it requires, before a fresh watch is put in place.
  if (!refreshed) {
    end_watching(s, "Switched to another screen.");
    std::lock_guard lock(ws.mu);
    ws.watch.emplace();
    auto& watch = *ws.watch;
    watch.peer = peer;
    watch.max_width = w;
    watch.max_height = h;
    watch.monitor = monitor;
    watch.made = made;
    watch.sharp = sharp;
  }
  note_watched(s, std::pair{peer, monitor});
  s.watching->view.lock()->pending_size.reset();
  // The earlier stream's decoder stops here. A new decoder starts only when the peer announces the
  // stream.
  stop_decoder(s);
  // Sharp motion asks for 30 fps instead of 60, together with the extra value.
  Message::MirrorRequest request{monitor, w, h, static_cast<uint8_t>(sharp ? 30 : 60), s.platform->decode_codecs(),
                                 sharp ? std::optional<uint16_t>(200) : std::nullopt};
  watch_send(s, peer, Message(std::move(request)));
  return std::nullopt;
}

void watch(SharedState& s, const std::string& peer, uint32_t monitor, bool made) {
  // The error is cleared first, so a successful ask leaves none behind.
  s.feed.status.lock()->watch_error.reset();
  if (auto refused = start_watch(s, peer, monitor, made)) s.feed.status.lock()->watch_error = std::move(refused);
  publish(s);
}

void set_view_size(SharedState& s, uint32_t width, uint32_t height) {
  const auto [lw, lh] = largest_screen(s);
  // Both sides are rounded up to a multiple of 320, floored at 1280×720 and capped by the largest
  // screen. A 1500×800 area with a 2560×1440 largest screen gives 1600×960.
  auto round_up = [](uint32_t v) { return static_cast<uint32_t>(std::min<uint64_t>((uint64_t{v} + 319) / 320 * 320, UINT32_MAX)); };
  const uint32_t w = std::min(std::max(round_up(width), 1280u), lw);
  const uint32_t h = std::min(std::max(round_up(height), 720u), lh);
  std::optional<std::pair<std::string, uint32_t>> again;
  {
    auto view = s.watching->view.lock();
    view->view_size = std::pair{w, h};
    bool differs = false;
    std::optional<std::pair<std::string, uint32_t>> target;
    {
      std::lock_guard lock(s.watching->mu);
      if (auto& watch = s.watching->watch) {
        target = std::pair{watch->peer, watch->monitor};
        differs = watch->max_width != w || watch->max_height != h;
      }
    }
    // With no watch, or a watch already at this size, nothing is pending.
    if (!target || !differs) {
      view->pending_size.reset();
      return;
    }
    const auto now = s.now();
    auto& pending = view->pending_size;
    // The same size must be reported again at least 1.5 s after it first appeared before the watch
    // is asked anew. A different size restarts the timer.
    if (pending && pending->width == w && pending->height == h) {
      if (now - pending->since < kSizeSettles) return;
      again = std::move(target);
    } else {
      pending = ViewSize::Pending{w, h, now};
      return;
    }
  }
  // Passing `made` as false keeps the watch's own mark, because a refresh keeps `made` once set.
  if (auto refused = start_watch(s, again->first, again->second, false))
    log::info(kLog, "could not resize the watched screen: {}", *refused);
  s.watching->view.lock()->pending_size.reset();
  publish(s);
}

void on_mirror_started(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorStarted& m) {
  auto& ws = *s.watching;
  const mc::video::MirrorPlan plan{m.width, m.height, m.fps, 100};
  const auto codecs = s.platform->decode_codecs();
  uint64_t stream = 0;
  {
    std::unique_lock lock(ws.mu);
    // The peer is told to stop a stream that is not for the current watch.
    if (!is_stream(ws.watch, peer, m.monitor)) {
      watch_send(s, peer, Message(Message::MirrorStop{m.monitor, "Not watching.", false}));
      return;
    }
    if (std::find(codecs.begin(), codecs.end(), m.codec) == codecs.end()) {
      // The lock is released before `end_watching`, which takes the watch lock itself. The status
      // error is set afterwards because `end_watching` does not touch it.
      lock.unlock();
      auto text = fmt::format("That computer sends its screen as {}, which this build cannot show. Update Marrowvane.",
                              m.codec);
      end_watching(s, "Codec not understood.");
      s.feed.status.lock()->watch_error = std::move(text);
      put_back_after_watch(s);
      return;
    }
    auto& watch = *ws.watch;
    watch.started = plan;
    watch.relayed = m.relayed;
    watch.feed.reset();
    // Stream ids start at 1 and rise with each started stream. `decoder_failed` and
    // `request_keyframe` compare against this id, so stale ids are ignored.
    stream = ws.streams.fetch_add(1) + 1;
    watch.incoming = ipc::Incoming{stream, m.width, m.height, m.codec};
  }
  log::info(kLog, "watching screen {} of {} at {}x{} {}fps{}", m.monitor, peer_name(s, peer), m.width, m.height,
            m.fps, m.relayed ? " through a relay" : "");
  stop_decoder(s);
  // A decoder thread runs only when frames are not relayed to the windows; a relaying window
  // decodes them itself.
  if (!relay(s)) {
    DecoderStart start{m.codec, m.width, m.height, std::make_shared<std::atomic<bool>>(false)};
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<SharedState> weak = s.shared_from_this();
    try {
      auto thread = mc::threads::spawn("marrowvane-decoder", [weak, start, finished] {
        run_decoder(weak, start);
        finished->store(true);
      });
      std::optional<DecoderThread> old;
      {
        std::lock_guard lock(ws.decoder_mu);
        // The new decoder is stored under `decoder_mu`. Any decoder still stored there is detached
        // rather than joined.
        old = std::exchange(ws.decoder, DecoderThread{start.stop, finished, std::move(thread)});
      }
      if (old && old->thread.joinable()) old->thread.detach();
    } catch (const std::exception& e) {
      give_up_stream(s, fmt::format("Could not start a decoder thread: {}", e.what()));
      return;
    }
  }
  publish(s);
}

void put_back_after_watch(SharedState& s) {
  // Republishes the watch (now none) and the driver it implied, lets the display sleep and
  // takes the stand-in mark off the display that showed it.
  driven::update_keep_awake(s);
  driven::refresh_local_monitors(s);
}

void on_mirror_stop(SharedState& s, const std::string& peer, uint32_t monitor, const std::string& reason) {
  {
    std::lock_guard lock(s.watching->mu);
    // A stop for any other peer or screen is ignored.
    if (!is_stream(s.watching->watch, peer, monitor)) return;
  }
  log::info(kLog, "{} stopped sending screen {}: {}", peer_name(s, peer), monitor, reason);
  // No reason is sent back, because the peer ended the stream. Its reason becomes the status error
  // instead.
  end_watching(s, std::nullopt);
  s.feed.status.lock()->watch_error = reason;
  put_back_after_watch(s);
}

void on_peer_gone(SharedState& s, const std::string& peer) {
  std::optional<uint32_t> monitor;
  {
    std::lock_guard lock(s.watching->mu);
    if (s.watching->watch && s.watching->watch->peer == peer) monitor = s.watching->watch->monitor;
  }
  // Ends the watch only when it was this peer's. The screen is taken from the watch because the
  // peer sent none.
  if (monitor) on_mirror_stop(s, peer, *monitor, "The connection was lost.");
}

void on_frame(SharedState& s, marrowvane_net::NetEvent::VideoFrame e) {
  auto& ws = *s.watching;
  const auto& f = e.frame;
  // While relaying, a frame is offered to the windows only once the watched stream has been
  // announced and its id is known.
  if (auto feeds = relay(s)) {
    std::optional<uint64_t> stream;
    {
      std::lock_guard lock(ws.mu);
      if (is_stream(ws.watch, e.from, f.monitor) && ws.watch->incoming) stream = ws.watch->incoming->stream;
    }
    if (!stream || !f.data) return;
    // The link carries the picture bytes as text; one copy per frame for all windows.
    auto bytes = std::make_shared<const std::string>(f.data->begin(), f.data->end());
    feeds->offer(ipc::WindowVideoFrame{*stream, f.number, f.at_ms, f.key, std::move(bytes)});
    return;
  }
  bool dropped_due = false;
  {
    std::lock_guard lock(ws.mu);
    if (!is_stream(ws.watch, e.from, f.monitor)) return;
    auto& watch = *ws.watch;
    const auto now = s.now();
    // At most `kArrivalsKept` arrivals are kept, and the oldest goes first.
    if (watch.arrivals.size() >= kArrivalsKept) watch.arrivals.pop_front();
    watch.arrivals.emplace_back(f.number, now);
    watch.feed.push(mc::video::Frame{f.data, f.number, f.monitor, f.at_ms, f.key});
    // When pushing left the feed wanting a key frame, the peer is asked once, and `asked` records
    // it.
    if (watch.feed.wants_key) {
      watch.feed.wants_key = false;
      watch.feed.asked = true;
      watch_send(s, watch.peer, Message(Message::MirrorKeyframe{watch.monitor}));
    }
    dropped_due = dropped_publish_due(watch, now);
  }
  // Waking the decoder after the lock is released lets `take_frame` take the frame without waiting
  // on the lock.
  ws.frame_ready.notify_all();
  if (dropped_due) publish(s);
  // The frame's bytes are shared with the feed; the network's permit goes with `e`.
}

bool on_timing(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorTiming& m) {
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    if (!is_stream(w, peer, m.monitor)) return false;
    w->source = ipc::SourceTiming{m.capture_ms, m.send_ms, m.bitrate_kbps, m.fps};
  }
  // Republishes the watch with the report, and holds the display on while a new screen keeps
  // arriving, as every start and end of a watch does.
  driven::update_keep_awake(s);
  // Returns false in every case.
  return false;
}

bool on_pointer(SharedState& s, const std::string& peer, const mc::protocol::body::MirrorPointer& m) {
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    // Returns true only when the watched stream's pointer actually changed, and only then
    // publishes.
    if (!is_stream(w, peer, m.monitor) || w->pointer == m.at) return false;
    w->pointer = m.at;
  }
  publish(s);
  return true;
}

bool end_watching(SharedState& s, const std::optional<std::string>& reason) {
  // Driving stops before the watch is taken, so the peer gets Leave while the watch is still
  // known.
  stop_driving(s);
  auto& ws = *s.watching;
  std::optional<Watch> was;
  {
    std::lock_guard lock(ws.mu);
    was = std::exchange(ws.watch, std::nullopt);
  }
  note_watched(s, std::nullopt);
  // Waiters are woken and the decoder is stopped before the latest picture is dropped. The sink is
  // then given a null picture so that windows clear.
  ws.frame_ready.notify_all();
  stop_decoder(s);
  ws.latest.lock()->reset();
  if (auto sink = *ws.sink.lock()) sink(nullptr, 0, 0);
  // The peer is told only when there was a watch and a reason was given. Returns whether a watch
  // existed.
  if (was && reason) watch_send(s, was->peer, Message(Message::MirrorStop{was->monitor, *reason, false}));
  return was.has_value();
}

void stop_watching(SharedState& s) {
  end_watching(s, "Stopped watching.");
  // The screen this computer shows for a driver, and what it asked of one, are the driven side's.
  s.feed.status.lock()->watch_error.reset();
  publish(s);
}

// Ends the watch like `end_watching` but leaves the decoder thread running. `run_decoder` calls
// this from that thread and returns right after. The peer is told while the watch lock is held.
void give_up_stream(SharedState& s, const std::string& reason) {
  log::warn(kLog, "{}", reason);
  // Keys typed from now on stay here, and the peer is told the pointer left.
  stop_driving(s);
  auto& ws = *s.watching;
  {
    std::lock_guard lock(ws.mu);
    if (auto was = std::exchange(ws.watch, std::nullopt))
      watch_send(s, was->peer, Message(Message::MirrorStop{was->monitor, "This computer could not show the picture.", false}));
  }
  note_watched(s, std::nullopt);
  ws.frame_ready.notify_all();
  ws.latest.lock()->reset();
  if (auto sink = *ws.sink.lock()) sink(nullptr, 0, 0);
  s.feed.status.lock()->watch_error = reason;
  put_back_after_watch(s);
}

void decoder_failed(SharedState& s, uint64_t stream, const std::string& why) {
  {
    std::lock_guard lock(s.watching->mu);
    auto& w = s.watching->watch;
    // A failure from a stream that is no longer current is ignored.
    if (!w || !w->incoming || w->incoming->stream != stream) return;
  }
  give_up_stream(s, why);
}

void request_keyframe(SharedState& s, uint64_t stream) {
  std::lock_guard lock(s.watching->mu);
  auto& w = s.watching->watch;
  if (w && w->incoming && w->incoming->stream == stream) watch_send(s, w->peer, Message(Message::MirrorKeyframe{w->monitor}));
}

void ask_keyframe(SharedState& s) {
  std::lock_guard lock(s.watching->mu);
  auto& w = s.watching->watch;
  if (!w) return;
  // `resync` may leave the feed wanting a key frame. In that case the peer is asked exactly once,
  // and `asked` records it.
  w->feed.resync();
  if (w->feed.wants_key) {
    w->feed.wants_key = false;
    w->feed.asked = true;
    watch_send(s, w->peer, Message(Message::MirrorKeyframe{w->monitor}));
  }
}

void stop_decoder(SharedState& s) {
  auto& ws = *s.watching;
  std::optional<DecoderThread> running;
  {
    std::lock_guard lock(ws.decoder_mu);
    // The thread is taken out under `decoder_mu`, so only one caller stops a given decoder.
    running = std::exchange(ws.decoder, std::nullopt);
  }
  if (!running) return;
  running->stop->store(true);
  {
    // Taken and let go so that a decoder between its check and its wait sees the flag.
    std::lock_guard lock(ws.mu);
  }
  ws.frame_ready.notify_all();
  if (!running->thread.joinable()) return;
  // A decoder that stops itself, through `ask_keyframe` or `give_up_stream`, cannot join its own
  // thread, so it is detached.
  if (running->thread.get_id() == std::this_thread::get_id()) {
    running->thread.detach();
    return;
  }
  // Waits up to 250 ms for the `finished` flag. After that the thread is left to end on its own.
  if (!mc::threads::join_within(running->thread, *running->finished, kDecoderStopWait))
    log::warn(kLog, "the decoder did not stop in time; letting it finish by itself");
}

bool release_window(SharedState& s) {
  // Publishes only when a watch actually ended.
  if (!end_watching(s, "The window showing it was closed.")) return false;
  publish(s);
  return true;
}

std::optional<ipc::Watching> record(SharedState& s) {
  const auto now = s.now();
  std::lock_guard lock(s.watching->mu);
  auto& w = s.watching->watch;
  if (!w) return std::nullopt;
  // The record is what gets published: the count in it is the one shown.
  w->dropped_shown = w->feed.dropped;
  w->dropped_shown_at = now;
  return ipc::Watching{w->peer,     w->monitor, w->started, w->feed.dropped, w->pointer,    w->source,
                       w->incoming, w->made,    w->relayed, w->blackout,     w->blackout_note};
}

void publish(SharedState& s) {
  // `record` takes the watch lock itself, so the status lock is taken only after it returns.
  auto now = record(s);
  s.feed.status.lock()->watching = std::move(now);
  mark_changed(s);
}

bool publish_dropped(SharedState& s) {
  {
    const auto now = s.now();
    std::lock_guard lock(s.watching->mu);
    // The check is made under the watch lock, and publishing happens after the lock is released,
    // because `record` locks again.
    if (!s.watching->watch || !dropped_publish_due(*s.watching->watch, now)) return false;
  }
  publish(s);
  return true;
}

}  // namespace marrowvane::runtime::watching
