/*
 * Derives, once per frame, what the watch window shows from the latest view snapshot and the
 * watched peer. Several small trackers keep caller-owned state between frames: a mirror-or-extend
 * request still awaiting its stream, the moment dropped frames last rose, and the last blackout
 * note seen. The window feeds their results into the WatchModel that watch_model builds. serving
 * tells whether this computer is acting as the peer's extended full screen with a picture in hand.
 */
#include "app/ui/watch/window.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/ui/watch/shortcuts.h"
#include "app/ui/widgets.h"

namespace marrowvane::ui::watch {

namespace mc = marrowvane_core;

const ipc::Watching* stream_of(const ipc::View& view, const std::string& peer) {
  const auto& wt = view.status.watching;
  // Only the single status.watching stream counts, and only when it belongs to this peer.
  return wt && wt->peer == peer ? &*wt : nullptr;
}

WatchModel watch_model(const ipc::View& view, const std::string& peer, const Surroundings& s, bool picture_shown,
                       const std::optional<PendingShow>& pending) {
  WatchModel m;
  auto it = view.engine.peers.find(peer);
  const mc::device::DeviceInfo* device = it == view.engine.peers.end() ? nullptr : &it->second;
  m.name = device && !device->name.empty()
               ? widgets::told_apart(view.rows, peer, device->name, view.engine.local.name)
               : std::string("that computer");
  m.full_screen = s.full_screen;
  m.own_window = s.own_window;
  // Fitting the window to the picture's shape needs a separate, non-maximised, windowed watch with
  // a picture showing.
  m.can_fit = s.own_window && !s.maximised && !s.full_screen && picture_shown;
  // The stop hotkey is offered only when the watched peer drives this computer.
  if (view.status.driver == peer) m.stop_chord = stop_screen_hotkey(view);
  // A device counts as taking input when it has monitors, shares screens, or accepts input; an
  // unknown device never does.
  m.input = device && (!device->monitors.empty() || !device->shared_screens.empty() || device->accepts_input);
  const ipc::Watching* stream = stream_of(view, peer);
  if (stream && stream->plan) m.picture = PictureInfo{stream->plan->width, stream->plan->height, stream->plan->fps};
  m.relayed = stream && stream->relayed;
  // A blackout is reported only once a stream plan exists, and only if privacy, a blackout or a
  // note is set.
  if (device && stream && stream->plan && (device->privacy || stream->blackout || stream->blackout_note)) {
    m.blackout = Blackout{stream->blackout_note, device->privacy, stream->blackout,
                          device->os == mc::device::Os::MacOs};
  }
  Pieces p;
  p.name = m.name;
  if (device) {
    for (size_t i = 0; i < device->monitors.size(); ++i) {
      const auto& r = device->monitors[i].rect;
      // The monitor this computer is being extended as is left out of the mirror choices. Negative
      // sizes become 0.
      if (stream && stream->extended && stream->monitor == i) continue;
      p.screens.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(std::max(0, r.w)),
                           static_cast<uint32_t>(std::max(0, r.h))});
    }
    p.no_screens = device->monitors.empty();
  }
  if (stream && !stream->extended) p.shown = stream->monitor;
  p.extending = stream && stream->extended;
  // Precedence: this peer's own pending request, then a mirror being asked for (false), then
  // driving without extending yet (true).
  if (pending && pending->peer == peer) {
    p.pending_mode = pending->extended;
  } else if (view.status.mirror_asked == peer) {
    p.pending_mode = false;
  } else if (view.status.driver == peer && !p.extending) {
    p.pending_mode = true;
  }
  std::tie(p.mirror_refusal, p.extend_refusal) = s.refusals;
  if (stream && stream->plan) {
    // For example, 1920×1080 at 60 fps and 8500 kbps gives "1920×1080 · 60 fps · 8.5 Mbit/s". The
    // rate is left off when it is 0.
    p.note = fmt::format("{}\u00d7{} \u00b7 {} fps", stream->plan->width, stream->plan->height, stream->plan->fps);
    if (stream->source && stream->source->bitrate_kbps != 0)
      *p.note += fmt::format(" \u00b7 {:.1f} Mbit/s", stream->source->bitrate_kbps / 1000.0);
  }
  p.quality = static_cast<uint8_t>(view.config.screen_motion);
  p.desk_scale = static_cast<uint8_t>(view.config.screen_desk);
  m.choices = std::move(p);
  return m;
}

void follow_pending(std::optional<PendingShow>& pending, const ipc::View& view, const std::string& peer,
                    Instant now) {
  using namespace std::chrono_literals;
  // A request is dropped if it is for another peer or older than 150 s. It is met once the stream
  // has the asked mode and a plan. A watch error clears it only after 1 s.
  if (!pending) return;
  const auto waited = now - pending->asked_at;
  if (pending->peer != peer || waited > 150s) {
    pending.reset();
    return;
  }
  const ipc::Watching* stream = stream_of(view, peer);
  const bool done = stream && stream->extended == pending->extended && stream->plan.has_value();
  if (done || (view.status.watch_error && waited > 1s)) pending.reset();
}

std::optional<uint64_t> dropped_mark(DroppedSeen& seen, const ipc::Watching* stream, Instant now,
                                     std::optional<Instant>& wake_at) {
  using namespace std::chrono_literals;
  if (!stream) {
    seen = {};
    return std::nullopt;
  }
  // The moment moves only when the count rises. A lower count from a new stream is simply taken.
  // For example, going from 3 to 5 at t shows 5 until t + 5 s.
  if (stream->dropped > seen.count) seen.moment = now;
  seen.count = stream->dropped;
  if (!seen.moment || now - *seen.moment >= 5s) return std::nullopt;
  const Instant end = *seen.moment + 5s;
  // The caller's wake time is pulled in to when the mark ends, so it disappears without input.
  if (!wake_at || end < *wake_at) wake_at = end;
  return seen.count;
}

bool new_blackout_note(std::optional<std::string>& seen, const ipc::Watching* stream) {
  // Forgetting the note when none is set means the same note, if it returns later, counts as new
  // again.
  if (!stream || !stream->blackout_note) {
    seen.reset();
    return false;
  }
  // True once for each change of note.
  if (seen == stream->blackout_note) return false;
  seen = stream->blackout_note;
  return true;
}

bool serving(const ipc::View& view, const std::string& peer, bool full_screen, bool picture_at_hand) {
  const auto& st = view.status;
  const ipc::Watching* stream = stream_of(view, peer);
  // All must hold: the peer drives this computer, the window is full screen, the stream is this
  // peer's and is extended with a plan, nothing is mirrored, and a picture is at hand.
  return st.driver == peer && full_screen && st.watching && st.watching->plan && st.mirroring.empty() && stream &&
         stream->extended && picture_at_hand;
}

}  // namespace marrowvane::ui::watch
