// What the settings page keeps in the main window between frames: the handle it sends
// through, the hotkey being recorded, the typed fields and the editors' state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/typed_settings.h"
#include "core/hotkeys.h"

namespace marrowvane::ui {
class CoreLink;
}

namespace marrowvane::ui::settings {

// The port forward being written in the editor before it is added.
struct ForwardDraft {
  std::optional<std::string> peer;
  std::string local_port, host, port;
  std::optional<std::string> error;
};

struct PageState {
  // Where the page's changes and requests go; the page draws nothing without it.
  CoreLink* link = nullptr;
  // The action whose chord the core is recording, if any.
  std::optional<marrowvane_core::hotkeys::Action> recording;
  bool clip_history_show_all = false;
  // One-shot: bring the Update section into view once it shows.
  bool reveal_update = false;
  // Whether the window's typed fields (the App's, which the frame commits when the page is
  // left) were loaded from the settings on the page's first frame.
  bool edits_loaded = false;
  ForwardDraft forward;
  std::string open_port;
  std::optional<std::string> open_port_error;
  // Set by "Quit Marrowvane": closing the window then ends the program.
  bool closing = false;
  // The slider being dragged and the value it shows, so the release frame stores what the
  // user saw rather than the configured value.
  std::optional<std::pair<uint32_t, double>> dragging;
  // A scroll position the page takes once, in points from its top (tests and screenshots).
  std::optional<float> scroll_to;
  // A scroll position the page is held at in every frame (MARROWVANE_SCROLL).
  std::optional<float> held_scroll;
  // The last failure of the login-list change, shown under its switch.
  std::optional<std::string> autostart_error;
  // The monotonic clock the name's pause in typing is measured on; the system's when unset.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The last folder, file or address that could not be opened, and the sentence that names it
  // for the user to open by hand; shown beside the button that asked for it.
  std::optional<std::pair<std::string, std::string>> open_error;
  // Opens a folder, file or web address with the desktop's default application.
  std::function<void(const std::string&)> open;
  // Changes the desktop's login list; a failure's text on error.
  std::function<std::optional<std::string>(bool)> set_autostart;
};

}  // namespace marrowvane::ui::settings
