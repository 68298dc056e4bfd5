// The application in front and the window list of an X11 desktop, read from the window
// manager's EWMH properties (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING, _NET_WM_*).
// Every function opens an X connection of its own (to `display`, or to $DISPLAY when empty),
// so they may run on any thread; windows that vanish while being read are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/windows.h"

namespace marrowvane_platform::linux_ {

// The window class (the second WM_CLASS string, e.g. "Firefox") of the active window; none
// without a window manager, an active window or a class.
std::optional<std::string> front_app(const std::string& display = {});

// Calls `handler` on a thread of its own ("marrowvane-front-app") whenever the class of the
// active window changes, with the new class or none. Stops when destroyed.
class FrontAppWatcher {
 public:
  using Handler = std::function<void(std::optional<std::string>)>;
  explicit FrontAppWatcher(Handler handler, const std::string& display = {});
  ~FrontAppWatcher();
  FrontAppWatcher(const FrontAppWatcher&) = delete;
  FrontAppWatcher& operator=(const FrontAppWatcher&) = delete;
  // False when no X connection could be made; the watcher then does nothing.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when an EWMH window manager runs (its _NET_SUPPORTING_WM_CHECK window is in place),
// which is what window lists and raising need.
bool lists_windows(const std::string& display = {});

struct WindowListing {
  std::vector<marrowvane_core::protocol::WindowEntry> windows;
  std::vector<marrowvane_core::protocol::WindowIcon> icons;
};

// The normal and dialog windows, front to back, minimised ones after the others; at most 200.
// Ids are the owner's process id (_NET_WM_PID, 0 when unknown) in the high 32 bits and the
// window's X id in the low 32. Icons are 64 × 64 PNGs named by their SHA-256, shared between
// windows, at most 32,768 bytes each and 1 MiB together. Never fails.
WindowListing list_windows(const std::string& display = {});

// Asks the window manager to activate (and so raise and unminimise) the window with this id.
// Logs and does nothing when the window has gone. Blocks only for a round trip to the server.
void raise_window(uint64_t id, const std::string& display = {});

// There is no one application launcher on X11 desktops: this only logs that.
void show_apps();

}  // namespace marrowvane_platform::linux_
