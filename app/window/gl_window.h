// One desktop window drawn with the immediate-mode toolkit on OpenGL 3. It owns the toolkit
// context of its window; the caller draws each frame through a callback, with that context
// current and inside the frame. Everything here runs on the thread that opened the window,
// except `wake`, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/window/key_latch.h"
#include "core/error.h"

struct GLFWwindow;
struct ImGuiContext;

namespace marrowvane::window {

// Files dropped on the window, with the pointer's place in points at the drop.
struct Dropped {
  std::vector<std::filesystem::path> paths;
  double x = 0, y = 0;
};

struct Options {
  std::string title = "Marrowvane";
  // The X11 class (and instance) name: how desktops group the window and find its launcher.
  std::string app_id = "app.marrowvane.desktop";
  // Inner size in points (one point is one pixel on X11).
  float width = 1000;
  float height = 680;
  std::optional<std::pair<float, float>> min_size;
  bool resizable = true;
  // Opens iconified.
  bool minimised = false;
  // A square RGBA icon, `icon_side` pixels a side; none when empty.
  std::vector<uint8_t> icon_rgba;
  int icon_side = 0;
  // The close button only reports its press (`take_close_request`); `close` still closes.
  bool hold_close_button = false;
  // Runs once with the new context current, before the first frame: fonts and style. When
  // empty the toolkit's defaults are used.
  std::function<void()> setup;
};

class GlWindow {
 public:
  // Opens the window, or gives why it could not ("no display to open a window on", …).
  static marrowvane_core::Result<std::unique_ptr<GlWindow>> open(const Options& options);
  // A further window beside the open one, with a toolkit context of its own; the first window
  // must outlive it. It is drawn with `draw_frame` from inside the first window's frames.
  static marrowvane_core::Result<std::unique_ptr<GlWindow>> open_beside(const Options& options);
  ~GlWindow();
  GlWindow(const GlWindow&) = delete;
  GlWindow& operator=(const GlWindow&) = delete;

  // Draws frames until the window is closed (by the user or `close`). `frame` runs inside each
  // frame with the toolkit context current. Between frames the loop sleeps until input, a
  // `wake`, or at most `idle_wait`; after input it draws a few more frames so the toolkit
  // settles (a click takes frames to be seen and answered).
  void run(const std::function<void(GlWindow&)>& frame);

  // One frame of a window opened beside the first, from inside the first window's frame: its
  // own GL and toolkit contexts are made current for `frame`, then the caller's are restored.
  void draw_frame(const std::function<void(GlWindow&)>& frame);

  // One frame of the first window outside `run`: takes the input that came, draws, and waits
  // until the picture is finished (for measuring).
  void poll_and_draw(const std::function<void(GlWindow&)>& frame);

  void close();
  bool closing() const;
  // Shows the window if hidden, restores it if iconified, and brings it to the front.
  void show_and_focus();
  // Draw the next few frames without waiting, for something that moves.
  void keep_drawing(int frames = 2);
  void set_idle_wait(std::chrono::milliseconds wait) { idle_wait_ = wait; }

  // Writes the next drawn frame's pixels to a PNG file once it is drawn (`run` keeps going).
  void capture_next_frame(std::filesystem::path png);
  // The result of the last capture: none before one was written.
  std::optional<marrowvane_core::Status> last_capture() const { return last_capture_; }

  // The picture of the next drawn frame, rows from the top, handed to `done`.
  void capture_next_frame_pixels(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> done);
  // A press of the held close button since the last call.
  bool take_close_request() { return std::exchange(close_pressed_, false); }
  // The drops since the last call, oldest first.
  std::vector<Dropped> take_drops() { return std::exchange(drops_, {}); }
  void hide();
  void minimise();
  bool focused() const;
  bool full_screen() const;
  void set_full_screen(bool on);
  // The window's centre and the size of the display it lies on, in pixels; none when it lies
  // on no display.
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> display() const;

  // Framebuffer size in pixels and the window's inner size in points.
  std::pair<int, int> framebuffer_size() const;
  std::pair<int, int> size() const;
  bool iconified() const;
  bool visible() const;
  bool maximised() const;
  void set_maximised(bool on);
  void set_title(const std::string& title);
  // Outer position of the window's content, in points.
  std::pair<int, int> position() const;
  void move_to(int x, int y);
  void resize(int width, int height);
  void focus();
  // The X11 window's id; 0 when there is none.
  unsigned long x11_id() const;

  ImGuiContext* toolkit_context() const { return context_; }

  // Any thread: wakes the loop of the open window, if there is one.
  static void wake();

 private:
  GlWindow() = default;
  static marrowvane_core::Result<std::unique_ptr<GlWindow>> make(const Options& options, bool beside);
  void render(const std::function<void(GlWindow&)>& frame);
  void draw_one(const std::function<void(GlWindow&)>& frame);
  static void mark_input(GLFWwindow* w);
  void install_callbacks();
  // Hands an event to the window's toolkit, now or, held by `input_`, a frame later.
  static void take(GLFWwindow* w, const InputEvent& e);
  void deliver(const InputEvent& e);

  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool backends_ready_ = false;
  bool beside_ = false;
  // Shown once its first frame is drawn, not before: a window beside the first is opened from
  // inside that window's frame, and until its own frame (shaders, font texture and all) is
  // done the desktop would show an empty black panel.
  bool show_when_drawn_ = false;
  std::string title_;
  int settle_frames_ = 3;
  std::chrono::milliseconds idle_wait_{250};
  std::optional<std::filesystem::path> capture_;
  std::optional<marrowvane_core::Status> last_capture_;
  std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> capture_pixels_;
  bool hold_close_ = false;
  bool close_pressed_ = false;
  std::vector<Dropped> drops_;
  KeyLatch input_;
  // Where the window was before it went full screen.
  int windowed_x_ = 0, windowed_y_ = 0, windowed_w_ = 0, windowed_h_ = 0;
};

// Writes RGBA pixels, rows from the bottom up as OpenGL reads them, to a PNG file.
marrowvane_core::Status write_png_bottom_up(const std::filesystem::path& path, int width, int height,
                                            const std::vector<uint8_t>& rgba);

}  // namespace marrowvane::window
