// The main window's frame cycle: a logic step and a drawing step each frame, and an exit hook
// once. The logic step refreshes the View, acts on asks from other computers, carries out the
// tray's clicks and keeps the tray menu in step; the drawing step lays out the header, the side
// panel (notices and computers) and the page. Closing the window hides it (or minimises it
// when there is no tray): only Quit or the core quitting for an update really closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/request.h"
#include "app/ipc/view.h"
#include "app/ui/trace.h"
#include "app/ui/watch/place.h"
#include "app/ui/watch/window.h"
#include "core/error.h"
#include "platform/tray_host.h"

namespace marrowvane::tray {
class TrayMenu;
}
namespace marrowvane::ui {
struct App;
}
namespace marrowvane::screen_gl {
class ScreenGl;
}

namespace marrowvane {

class CoreHandle;

namespace frame {

using Instant = std::chrono::steady_clock::time_point;

// A desktop window of its own beside the main one: the watched screen's or the report's.
class SeparateWindow {
 public:
  virtual ~SeparateWindow() = default;
  virtual void set_title(const std::string& title) = 0;
  // One frame of the window: `body` draws with the window's own toolkit context current.
  virtual void draw(const std::function<void()>& body) = 0;
  // Whether the close button was pressed since the last call.
  virtual bool take_close_request() = 0;
  virtual bool focused() const = 0;
  virtual void focus() = 0;
  virtual bool full_screen() const = 0;
  virtual void set_full_screen(bool on) = 0;
  virtual bool maximised() const = 0;
  virtual void set_maximised(bool) {}
  virtual bool minimised() const = 0;
  // Inner size in pixels.
  virtual std::pair<float, float> pixel_size() const = 0;
  virtual std::optional<ipc::ViewMonitor> display() const = 0;
  // Outer position and inner size in points.
  virtual std::pair<int, int> position() const = 0;
  virtual std::pair<int, int> size() const = 0;
  virtual void move_to(int x, int y) = 0;
  virtual void resize(int width, int height) = 0;
  // Saves the window's next drawn frame as a PNG file, for review.
  virtual void capture(const std::filesystem::path&) {}
};

struct SeparateOptions {
  std::string title;
  float width = 0, height = 0;
  float min_width = 0, min_height = 0;
};

// Files dropped on the window: their paths as the desktop gave them and the pointer's place, in
// points.
struct FileDrop {
  std::vector<std::filesystem::path> paths;
  float x = 0, y = 0;
};

// The computer whose card takes files dropped at a place: the first of the cards (in list order)
// whose rectangle holds it, edges included; none between or outside them.
std::optional<std::string> drop_target_at(const std::vector<std::pair<std::string, ui::Rect>>& targets, float x,
                                          float y);

// What the frame asks of the window it draws in: the real desktop window, or a test's stand-in.
class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  // Visible, un-minimised and focused, in that order.
  virtual void bring_to_front() = 0;
  virtual void hide() = 0;
  virtual void minimise() = 0;
  // Closes the window for good.
  virtual void close() = 0;
  // Whether the close button was pressed since the last call (the press was held back).
  virtual bool take_close_request() = 0;
  // Neither minimised nor hidden, as far as the window system says.
  virtual bool visible_on_screen() const = 0;
  virtual bool focused() const = 0;
  virtual bool full_screen() const = 0;
  virtual void set_full_screen(bool on) = 0;
  // Inner size in pixels.
  virtual std::pair<float, float> pixel_size() const = 0;
  // The window's centre and the size of the display it is on, in pixels; none when the window
  // system does not say.
  virtual std::optional<ipc::ViewMonitor> display() const = 0;
  // Asks for a picture of the next drawn frame; `done` gets its pixels (rows from the top).
  virtual void screenshot(std::function<void(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)> done) = 0;
  // Draws again after at most this long, even when nothing happens.
  virtual void redraw_within(std::chrono::milliseconds wait) = 0;
  // A window of its own beside this one; none when the window system cannot give one, and the
  // content floats inside this window instead.
  virtual std::unique_ptr<SeparateWindow> open_separate(const SeparateOptions&) { return nullptr; }
  // The files dropped on the window since the last call, oldest first.
  virtual std::vector<FileDrop> take_drops() { return {}; }
  // A texture of RGBA pixels (rows from the top) on the window's graphics card, for the toolkit
  // to draw; none where there is no card or it refused.
  virtual std::optional<uintptr_t> upload_texture(const std::string& /*name*/, const std::vector<uint8_t>& /*rgba*/,
                                                  uint32_t /*width*/, uint32_t /*height*/) {
    return std::nullopt;
  }
  virtual void free_texture(uintptr_t /*texture*/) {}
};

// The size the separate watch window opens at, in points, and where it goes when a saved place
// is used.
struct WatchWindowSize {
  float width = 0, height = 0;
  std::optional<std::pair<int32_t, int32_t>> position;
  bool operator==(const WatchWindowSize&) const = default;
};
// From the place saved for this computer and screen when it still lies on one of this
// computer's screens, else three quarters of the main window's display (960 × 620 when unknown)
// fitted to the watched screen's shape; never below 420 × 300.
WatchWindowSize watch_window_size(const ipc::View& view, const std::string& peer, std::optional<uint32_t> screen,
                                  std::optional<std::pair<float, float>> display);

// The tray's clicks, written by the tray host's thread and taken by the logic step.
class TrayInbox {
 public:
  void icon_clicked();
  void item_clicked(std::string id);
  bool take_icon_click();
  std::vector<std::string> take_items();

 private:
  std::mutex mu_;
  bool clicked_ = false;
  std::vector<std::string> items_;
};

// Makes the tray host; none or a failure means no tray for this run.
using TrayMaker =
    std::function<marrowvane_core::Result<std::unique_ptr<marrowvane_platform::tray::TrayHost>>(
        marrowvane_platform::tray::Handlers)>;

// The screenshot file: "{w} {h}\n", then the pixels, four bytes each, rows from the top.
marrowvane_core::Status write_screenshot(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                         const std::vector<uint8_t>& rgba);
// MARROWVANE_SCREENSHOT_AFTER in seconds: an optional "+" and decimal digits; 6 otherwise.
uint64_t screenshot_delay(std::optional<std::string_view> text);

// The title of the window a watched screen shows in: the computer's name, the screen and, once
// the stream's plan is known, its size and rate.
std::string watch_window_title(const ipc::View& view, const std::string& peer, std::optional<uint32_t> screen);

// An update ask waits this long for the update check to find something.
inline constexpr std::chrono::seconds kUpdateAskWait{60};
inline constexpr std::chrono::seconds kInFrontEvery{30};

class Frame {
 public:
  // The core is reached through `core` alone, in this process or over the socket.
  Frame(std::shared_ptr<CoreHandle> core, std::shared_ptr<ui::App> app, TrayMaker make_tray, Instant made);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  void logic(WindowCommands& window, Instant now, uint64_t wall_ms);
  // Inside a toolkit frame, after `logic`.
  void draw(WindowCommands& window, Instant now, uint64_t wall_ms);
  void exit();

  // Logic then drawing, for the window's loop.
  void step(WindowCommands& window, Instant now, uint64_t wall_ms) {
    logic(window, now, wall_ms);
    draw(window, now, wall_ms);
  }

  ui::App& app() { return *app_; }
  bool closing() const { return closing_; }
  bool has_tray() const;
  // Whether a screen ask opened the watched picture in its own window.
  bool watch_window_open() const { return watch_window_open_; }
  // The windows of their own, while open.
  SeparateWindow* watch_separate() const { return watch_win_.get(); }
  SeparateWindow* report_separate() const { return report_win_.get(); }
  TrayInbox& tray_inbox() { return *inbox_; }
  // Set by the desktop's "settings" and "reopen" asks (a second start of the program).
  void ask_settings() { settings_requested_ = true; }
  void ask_reopen() { reopen_requested_ = true; }

  // The frame's own state that tests and the pages read.
  struct UpdateAsk {
    std::string asker;
    Instant at;
  };
  const std::optional<UpdateAsk>& update_ask() const { return update_ask_; }
  const std::optional<std::string>& update_asked_by() const { return update_asked_by_; }
  bool reveal_update() const { return reveal_update_; }
  const std::optional<std::string>& link_test_peer() const { return link_test_peer_; }
  const std::optional<std::string>& send_files_to() const { return send_files_to_; }
  // Files chosen for a computer: the system's dialog in the real window.
  void set_file_chooser(std::function<std::vector<std::filesystem::path>(const std::string& title)> chooser) {
    choose_files_ = std::move(chooser);
  }
  // What the desktop prefers for the "system" look: true light, false dark, none no preference.
  // Asked at most every two seconds.
  void set_system_look(std::function<std::optional<bool>()> ask) { ask_system_look_ = std::move(ask); }
  // A hotkey recording started by the settings page; cancelled when the page is left.
  void set_recording(bool running) { recording_ = running; }
  // The screenshot hook: the file and the moment the frame was made.
  void set_screenshot(std::optional<std::filesystem::path> path) { screenshot_ = std::move(path); }

 private:
  void send(ipc::Request r);
  void screen_asks(WindowCommands& window, const ipc::View& view);
  void update_asks(WindowCommands& window, const ipc::View& view, Instant now);
  void tray_once();
  void tray_actions(WindowCommands& window, const ipc::View& view);
  void commit_typed();
  void screenshot_hook(WindowCommands& window, Instant now);
  void files_hook(const ipc::View& view);
  void dropped_files(WindowCommands& window);
  void panels(WindowCommands& window, const ipc::View& view, bool bare, bool side_hidden, Instant now);
  void layout_page(const ipc::View& view);
  void env_hooks(const ipc::View& view);
  void report_window(WindowCommands& window, const ipc::View& view);
  void watch_window(WindowCommands& window, const ipc::View& view, Instant now);
  // The watch drawn in the current toolkit window; `own` when that is the window of its own.
  ui::watch::Outcome watch_content(WindowCommands& window, const ipc::View& view, Instant now, bool own);
  void watch_outcome(WindowCommands& window, const ui::watch::Outcome& out, bool own);
  void remember_watch_place(const ipc::View& view, Instant now);
  void stop_watching();
  void cancel_recording();
  // The configuration typed settings commit against, and a change of it sent as SetConfig.
  const marrowvane_core::config::Config& config_now();
  void change_config(const std::function<void(marrowvane_core::config::Config&)>& edit);

  std::shared_ptr<CoreHandle> core_;
  std::shared_ptr<ui::App> app_;
  TrayMaker make_tray_;
  Instant made_;
  std::shared_ptr<TrayInbox> inbox_ = std::make_shared<TrayInbox>();
  std::unique_ptr<marrowvane_platform::tray::TrayHost> tray_host_;
  std::unique_ptr<tray::TrayMenu> tray_menu_;
  bool tray_tried_ = false;
  // Keeps the View whose configuration a commit reads alive for the commit.
  std::shared_ptr<const ipc::View> held_view_;
  bool watch_window_open_ = false;
  bool recording_ = false;
  std::function<std::optional<bool>()> ask_system_look_;
  std::optional<bool> system_light_;
  std::optional<Instant> system_look_at_;

  bool started_ = false;
  bool closing_ = false;
  bool exited_ = false;
  bool live_pointer_sent_ = false;
  bool settings_requested_ = false;
  bool reopen_requested_ = false;
  bool driven_waiting_ = false;
  bool driven_started_ = false;
  uint64_t driver_asks_seen_ = 0;
  uint64_t update_asks_seen_ = 0;
  std::optional<UpdateAsk> update_ask_;
  std::optional<std::string> update_asked_by_;
  bool reveal_update_ = false;
  std::optional<Instant> window_in_front_at_;
  std::optional<std::string> send_files_to_;
  std::optional<std::string> link_test_peer_;
  std::function<std::vector<std::filesystem::path>(const std::string&)> choose_files_;
  std::optional<std::filesystem::path> screenshot_;
  bool screenshot_asked_ = false;
  bool gl_available_ = false;
  float side_width_ = 300;
  // The watched screen's window of its own and the report's, while they are open.
  std::unique_ptr<SeparateWindow> watch_win_;
  std::unique_ptr<SeparateWindow> report_win_;
  // The watch and the report float inside this window when no window of their own could open.
  bool watch_floats_ = false;
  // The floating watch window's next size and place, worked out from the picture last frame.
  std::optional<ui::watch::Resize> float_resize_;
  // The window of its own being moved by its header.
  std::optional<ui::watch::WindowDrag> watch_drag_;
  bool report_floats_ = false;
  std::optional<std::string> watch_win_for_;
  ui::watch::WindowState watch_state_;
  // The watch window's own GL objects: a GL context's textures and programs are its own.
  std::unique_ptr<screen_gl::ScreenGl> own_gl_;
  // The place of the watch window seen last, and since when it stands there.
  std::optional<std::pair<marrowvane_core::config::WatchPlace, Instant>> watch_place_seen_;
  std::optional<std::pair<std::string, uint32_t>> watch_place_key_;
  float header_height_ = 0;
};

}  // namespace frame
}  // namespace marrowvane
