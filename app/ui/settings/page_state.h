// What the settings page keeps in the main window between frames: the handle it sends
// through, the hotkey being recorded, the typed fields and the editors' state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // What the openers answered, from the threads they were waited for on: each opening and its
  // failure's sentence (none when it opened). Taken into `open_error` on the window's thread.
  struct OpenAnswers {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> done;
  };
  std::shared_ptr<OpenAnswers> open_answers = std::make_shared<OpenAnswers>();
  // Moves the openers' answers into `open_error`, in the order they came.
  void take_open_answers() {
    std::lock_guard lock(open_answers->mutex);
    for (auto& [what, failure] : open_answers->done) {
      if (failure)
        open_error = {what, std::move(*failure)};
      else if (open_error && open_error->first == what)
        open_error.reset();
    }
    open_answers->done.clear();
  }
  // Opens a folder, file or web address with the desktop's default application; the answer
  // comes later, through `open_answers`.
  std::function<void(const std::string&)> open;
  // Changes the desktop's login list; a failure's text on error.
  std::function<std::optional<std::string>(bool)> set_autostart;
};

}  // namespace marrowvane::ui::settings
