/*
 * Connects the frame's window interfaces to GlWindow. GlCommands forwards each command for the
 * main window, and open_separate opens a further window beside it, wrapped in the file-local
 * GlSeparate. When a window cannot be opened or a texture cannot be uploaded, the failure is
 * logged as a warning and an empty result is returned. Two helpers turn GlWindow's integer sizes
 * and display pairs into the frame's float pixel sizes and ipc::ViewMonitor.
 */
#include "app/window/gl_commands.h"

#include <algorithm>

#include "app/ui/icon.h"
#include "app/ui/screen_gl.h"
#include "app/window/page.h"
#include "core/log.h"

namespace marrowvane::window {

namespace {

// The first pair is the window's centre and the second the size of the display under it; a
// negative size becomes 0 instead of wrapping to a huge unsigned value.
std::optional<ipc::ViewMonitor> display_of(const GlWindow& w) {
  auto d = w.display();
  if (!d) return std::nullopt;
  return ipc::ViewMonitor{d->first.first, d->first.second, static_cast<uint32_t>(std::max(0, d->second.first)),
                          static_cast<uint32_t>(std::max(0, d->second.second))};
}

// This is the framebuffer size, which is what render gives glViewport, not the window size used
// for position and resize.
std::pair<float, float> pixels_of(const GlWindow& w) {
  auto [fw, fh] = w.framebuffer_size();
  return {static_cast<float>(fw), static_cast<float>(fh)};
}

// Owns its GlWindow, so destroying this closes the window beside. draw goes through draw_frame,
// which makes this window's GL and toolkit contexts current and then restores the caller's.
class GlSeparate : public frame::SeparateWindow {
 public:
  explicit GlSeparate(std::unique_ptr<GlWindow> w) : w_(std::move(w)) {}
  void set_title(const std::string& title) override { w_->set_title(title); }
  void draw(const std::function<void()>& body) override {
    w_->draw_frame([&](GlWindow&) { body(); });
  }
  bool take_close_request() override { return w_->take_close_request(); }
  bool focused() const override { return w_->focused(); }
  void focus() override { w_->show_and_focus(); }
  bool full_screen() const override { return w_->full_screen(); }
  void set_full_screen(bool on) override { w_->set_full_screen(on); }
  bool maximised() const override { return w_->maximised(); }
  void set_maximised(bool on) override { w_->set_maximised(on); }
  bool minimised() const override { return w_->iconified(); }
  std::pair<float, float> pixel_size() const override { return pixels_of(*w_); }
  std::optional<ipc::ViewMonitor> display() const override { return display_of(*w_); }
  std::pair<int, int> position() const override { return w_->position(); }
  std::pair<int, int> size() const override { return w_->size(); }
  void move_to(int x, int y) override { w_->move_to(x, y); }
  void resize(int width, int height) override { w_->resize(width, height); }
  void capture(const std::filesystem::path& png) override { w_->capture_next_frame(png); }

 private:
  std::unique_ptr<GlWindow> w_;
};

}  // namespace

// Because the close button is held, a press only sets take_close_request and the frame decides.
// The icon is used only if its buffer holds exactly 128 × 128 × 4 bytes.
Options separate_options(const frame::SeparateOptions& o) {
  Options options;
  options.title = o.title;
  options.app_id = "app.marrowvane.desktop";
  options.width = o.width;
  options.height = o.height;
  options.min_size = std::pair{o.min_width, o.min_height};
  constexpr int kLargeIcon = 128;
  options.icon_rgba = ui::app_icon(kLargeIcon);
  options.icon_side = kLargeIcon;
  options.hold_close_button = true;
  options.setup = install_page_look;
  return options;
}

std::pair<float, float> GlCommands::pixel_size() const { return pixels_of(w_); }
std::optional<ipc::ViewMonitor> GlCommands::display() const { return display_of(w_); }

std::vector<frame::FileDrop> GlCommands::take_drops() {
  std::vector<frame::FileDrop> out;
  for (auto& d : w_.take_drops())
    out.push_back({std::move(d.paths), static_cast<float>(d.x), static_cast<float>(d.y)});
  return out;
}

// The GL texture name is widened to uintptr_t; free_texture narrows it back to unsigned.
std::optional<uintptr_t> GlCommands::upload_texture(const std::string& name, const std::vector<uint8_t>& rgba,
                                                    uint32_t width, uint32_t height) {
  auto texture = screen_gl::rgba_texture(rgba, width, height);
  if (!texture) {
    marrowvane_core::log::warn("marrowvane::ui", "{} could not be uploaded: {}", name, texture.error().chain());
    return std::nullopt;
  }
  return static_cast<uintptr_t>(*texture);
}

void GlCommands::free_texture(uintptr_t texture) { screen_gl::delete_texture(static_cast<unsigned>(texture)); }

// open_beside fails unless the main window is live. A null result tells the frame to keep the
// content in the main window.
std::unique_ptr<frame::SeparateWindow> GlCommands::open_separate(const frame::SeparateOptions& options) {
  auto opened = GlWindow::open_beside(separate_options(options));
  if (!opened) {
    marrowvane_core::log::warn("marrowvane::ui", "{} floats in the main window: {}", options.title,
                               opened.error().chain());
    return nullptr;
  }
  return std::make_unique<GlSeparate>(std::move(*opened));
}

}  // namespace marrowvane::window
