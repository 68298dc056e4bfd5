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

// Kept between frames by the window that draws the watch.
struct WindowState {
  Toolbar bar;
  std::optional<float> window_aspect;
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
};

struct Outcome {
  bool stop = false;
  std::optional<bool> own_window;
  bool toggle_full_screen = false;
  bool fit = false;
  // The picture's size in pixels, when one was shown.
  std::optional<std::pair<uint32_t, uint32_t>> picture;
  // When the next frame is wanted, for something that changes by itself.
  std::optional<Instant> wake_at;
};

using Sink = std::function<void(ipc::Request)>;
using ConfigEdit = std::function<void(const std::function<void(marrowvane_core::config::Config&)>&)>;

// The stream of the watched computer, when the core reports one for it.
const ipc::Watching* stream_of(const ipc::View& view, const std::string& peer);
// The model the controls draw from, for the watched computer `peer`.
WatchModel watch_model(const ipc::View& view, const std::string& peer, const Surroundings& s, bool picture_shown);

// One frame of the body in the current toolkit window's remaining area.
Outcome watch_body(App& app, WindowState& state, const ipc::View& view, const Sink& sink, const ConfigEdit& edit,
                   const Surroundings& s);

}  // namespace marrowvane::ui::watch
