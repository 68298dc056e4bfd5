// The program's two windows: the main window for a core handle, and a small window that shows
// one message. Each blocks the main thread for the life of its window.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/window/gl_window.h"
#include "core/error.h"

namespace marrowvane {

class CoreHandle;

inline constexpr std::pair<float, float> kDefaultWindowSize{1000, 680};
inline constexpr std::pair<float, float> kMinimumWindowSize{780, 540};
inline constexpr std::pair<float, float> kMessageWindowSize{420, 140};

// The main window's size from MARROWVANE_WINDOW ("1200x800", blanks allowed around each
// number); the default for anything else, including sizes that are not finite and above 0.
std::pair<float, float> window_size_from(std::optional<std::string_view> text);

// The window options of the main window and of the message window.
window::Options main_window_options(std::optional<std::string_view> size_text, bool minimised);
window::Options message_window_options();
// A message wrapped at the current window's width, and its OK button when asked for: whether OK
// was pressed, the text's right edge and the height the whole needs, in the window's points.
struct MessageDrawn {
  bool ok = false;
  float text_right = 0;
  float height = 0;
};
MessageDrawn message_body(std::string_view message, bool with_ok);

// The name of the window's renderer, set once by the first window of the process.
std::optional<std::string_view> renderer();
window::Options note_renderer(window::Options options);

// The handle is the window's only way to its core, in this process or another.
marrowvane_core::Status run_window(std::shared_ptr<CoreHandle> handle, bool start_minimised);
marrowvane_core::Status show_message_window(std::string message);

// Closes the main window or the message window for good, as Quit does, from any thread; one
// asked for before the window opened closes it at its first frame.
void request_window_quit();

}  // namespace marrowvane
