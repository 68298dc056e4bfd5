// The watch window's body, drawn on the watch page or inside the window of its own: the header
// row with the toolbar while there is no picture, else the picture with the floating toolbar
// over it, and this computer's input carried through the picture. Requests go out through the
// sink; what only the window around it can do (stop, move between windows, full screen, fit)
// comes back in the outcome.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/watch/controls.h"
#include "app/ui/watch/overlays.h"
#include "core/config/config.h"

namespace marrowvane::ui {
struct App;
}

namespace marrowvane::ui::watch {

// A switch between mirroring and extending that was asked for and is not yet in effect.
struct PendingShow {
  std::string peer;
  bool extended = false;
  Instant asked_at{};
};

// The stream's dropped-frame count last seen, and when it last rose.
struct DroppedSeen {
  uint64_t count = 0;
  std::optional<Instant> moment;
};

// Kept between frames by the window that draws the watch.
struct WindowState {
  // The computer this state belongs to; another watch starts afresh.
  std::optional<std::string> peer;
  Toolbar bar;
  std::optional<float> window_aspect;
  TimingSamples timings;
  PointerSeen pointer_seen;
  std::optional<Instant> serving_since;
  DroppedSeen dropped_seen;
  std::optional<std::string> blackout_note_seen;
  std::optional<PendingShow> pending_show;
};

// What the window around the body says of itself this frame.
struct Surroundings {
  bool full_screen = false;
  bool own_window = false;
  bool maximised = false;
  bool focused = false;
  // Physical pixels per point.
  float ppp = 1;
  Instant now{};
  // Why the computer cannot be mirrored, and why it cannot make a new screen; none where it can.
  std::pair<std::optional<std::string>, std::optional<std::string>> refusals;
  // What the decoder wrote for the frame it handed over last.
  DrawTiming timing;
};

struct Outcome {
  bool stop = false;
  std::optional<bool> own_window;
  bool toggle_full_screen = false;
  bool fit = false;
  // The header was dragged or double-clicked in a window of its own.
  bool start_drag = false;
  bool toggle_maximize = false;
  // The picture's size in pixels, when one was shown.
  std::optional<std::pair<uint32_t, uint32_t>> picture;
  // When the next frame is wanted, for something that changes by itself.
  std::optional<Instant> wake_at;
  // The local pointer was hidden this frame: it rested while this computer serves as a screen.
  bool pointer_hidden = false;
};

using Sink = std::function<void(ipc::Request)>;
using ConfigEdit = std::function<void(const std::function<void(marrowvane_core::config::Config&)>&)>;

// The stream of the watched computer, when the core reports one for it.
const ipc::Watching* stream_of(const ipc::View& view, const std::string& peer);
// The model the controls draw from, for the watched computer `peer`. A pending switch asked
// from this window shows in the menu until the stream confirms it.
WatchModel watch_model(const ipc::View& view, const std::string& peer, const Surroundings& s, bool picture_shown,
                       const std::optional<PendingShow>& pending = std::nullopt);

// Forgets a pending switch once the stream shows it, the watch moved to another computer, or
// it waited too long: 150 s, or 1 s while the core reports a watch error.
void follow_pending(std::optional<PendingShow>& pending, const ipc::View& view, const std::string& peer,
                    Instant now);
// The dropped-frame count to mark, for 5 s after it last rose; `wake_at` gets the mark's end.
std::optional<uint64_t> dropped_mark(DroppedSeen& seen, const ipc::Watching* stream, Instant now,
                                     std::optional<Instant>& wake_at);
// Whether a new blackout note arrived in the stream; remembers it.
bool new_blackout_note(std::optional<std::string>& seen, const ipc::Watching* stream);
// This computer serves as a full-screen screen for the watched one: it is driven by it, shows its
// extended picture in full screen, and mirrors nothing itself.
bool serving(const ipc::View& view, const std::string& peer, bool full_screen, bool picture_at_hand);

// One frame of the body in the current toolkit window's remaining area.
Outcome watch_body(App& app, WindowState& state, const ipc::View& view, const Sink& sink, const ConfigEdit& edit,
                   const Surroundings& s);

}  // namespace marrowvane::ui::watch
