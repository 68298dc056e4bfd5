// The frame's hold on the real desktop windows: the main window, and the windows it opens
// beside it (each with a toolkit context of its own).
#pragma once

#include "app/window/frame.h"
#include "app/window/gl_window.h"

namespace marrowvane::window {

// The options of a window opened beside the main one: its title, size and smallest size, the
// program's icon and class, the close button held back for the frame.
Options separate_options(const frame::SeparateOptions& o);

class GlCommands : public frame::WindowCommands {
 public:
  explicit GlCommands(GlWindow& w) : w_(w) {}
  void bring_to_front() override { w_.show_and_focus(); }
  void hide() override { w_.hide(); }
  void minimise() override { w_.minimise(); }
  void close() override { w_.close(); }
  bool take_close_request() override { return w_.take_close_request(); }
  bool visible_on_screen() const override { return w_.visible() && !w_.iconified(); }
  bool focused() const override { return w_.focused(); }
  bool full_screen() const override { return w_.full_screen(); }
  void set_full_screen(bool on) override { w_.set_full_screen(on); }
  std::pair<float, float> pixel_size() const override;
  std::optional<ipc::ViewMonitor> display() const override;
  void screenshot(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> done) override {
    w_.capture_next_frame_pixels(std::move(done));
  }
  void redraw_within(std::chrono::milliseconds wait) override { w_.set_idle_wait(wait); }
  std::unique_ptr<frame::SeparateWindow> open_separate(const frame::SeparateOptions& options) override;
  std::vector<frame::FileDrop> take_drops() override;
  std::optional<uintptr_t> upload_texture(const std::string& name, const std::vector<uint8_t>& rgba, uint32_t width,
                                          uint32_t height) override;
  void free_texture(uintptr_t texture) override;

 private:
  GlWindow& w_;
};

}  // namespace marrowvane::window
