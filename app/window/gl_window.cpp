#include "app/window/gl_window.h"

#include <GLFW/glfw3.h>

// GLFW's X11 accessor, declared here: its own header brings in Xlib, whose macros would
// rename what our headers declare. An X11 window id is an unsigned long.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <png.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/window_libraries.h"
#include "core/freed_memory.h"
#include "core/sanitizers.h"

namespace marrowvane::window {

namespace mc = marrowvane_core;

namespace {

// GLFW is process-wide: one open window at a time. The lock keeps `wake` from posting to a
// library that is being shut down.
std::mutex g_live_mu;
bool g_live = false;
std::string g_last_error;
// Input to any window (the main one or one beside it) keeps the main loop drawing for a few
// frames, since the windows beside it are drawn from its frames. Main thread only.
int g_input_frames = 0;

void on_glfw_error(int, const char* description) { g_last_error = description ? description : "unknown"; }

GlWindow* owner(GLFWwindow* w) { return static_cast<GlWindow*>(glfwGetWindowUserPointer(w)); }

// A software renderer takes and frees megabytes in every frame: freed memory is kept for reuse
// up to a bound instead of returning on the next frame as page faults.
void keep_freed_memory() { mc::keep_freed_memory(32 << 20); }

// Under the sanitizers, what the window system loaded stays loaded when it ends: the GL driver
// keeps a few allocations to the end of the process, and the leak report can name their library
// (for the tests' suppressions) only while it is still loaded.
void keep_libraries_loaded() {
#if defined(MARROWVANE_ASAN)
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
        return 0;
      },
      &loaded);
  for (const auto& name : loaded) ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

}  // namespace

mc::Result<std::unique_ptr<GlWindow>> GlWindow::open(const Options& options) { return make(options, false); }

mc::Result<std::unique_ptr<GlWindow>> GlWindow::open_beside(const Options& options) { return make(options, true); }

mc::Result<std::unique_ptr<GlWindow>> GlWindow::make(const Options& options, bool beside) {
  {
    std::lock_guard lock(g_live_mu);
    if (!beside && g_live) return mc::fail("a window is open already");
    if (beside && !g_live) return mc::fail("no window to open this one beside");
  }
  if (!beside) {
    if (auto loaded = ui::libraries::load_window(); !loaded)
      return mc::fail(std::move(loaded.error()).context("could not start the window system"));
    keep_freed_memory();
    glfwSetErrorCallback(on_glfw_error);
    g_last_error.clear();
    if (!glfwInit()) {
      auto why = g_last_error.empty() ? std::string("no display to open a window on") : g_last_error;
      return mc::failf("could not start the window system: {}", why);
    }
  }
  // A window beside another is opened from inside that window's frame: its contexts come back.
  GLFWwindow* previous_gl = glfwGetCurrentContext();
  ImGuiContext* previous_ui = ImGui::GetCurrentContext();
  std::unique_ptr<GlWindow> self(new GlWindow());
  self->beside_ = beside;
  self->title_ = options.title;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  self->window_ = glfwCreateWindow(static_cast<int>(options.width), static_cast<int>(options.height),
                                   options.title.c_str(), nullptr, nullptr);
  if (!self->window_) {
    auto why = g_last_error;
    if (!beside) {
      keep_libraries_loaded();
      glfwTerminate();
    }
    glfwMakeContextCurrent(previous_gl);
    return mc::failf("could not open the window: {}", why.empty() ? "the window system refused it" : why);
  }
  if (!beside) {
    std::lock_guard lock(g_live_mu);
    g_live = true;
  }
  glfwSetWindowUserPointer(self->window_, self.get());
  self->hold_close_ = options.hold_close_button;
  if (options.min_size)
    glfwSetWindowSizeLimits(self->window_, static_cast<int>(options.min_size->first),
                            static_cast<int>(options.min_size->second), GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (options.icon_side > 0 &&
      options.icon_rgba.size() == static_cast<size_t>(options.icon_side) * options.icon_side * 4) {
    GLFWimage icon{options.icon_side, options.icon_side, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(self->window_, 1, &icon);
  }
  glfwMakeContextCurrent(self->window_);
  // Only the first window waits for the display's refresh: two would halve the frame rate.
  glfwSwapInterval(beside ? 0 : 1);

  self->context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(self->context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  if (options.setup) options.setup();
  // Our callbacks forward to the toolkit's and also note that input came, so the loop draws.
  ImGui_ImplGlfw_InitForOpenGL(self->window_, false);
  ImGui_ImplOpenGL3_Init("#version 150");
  self->backends_ready_ = true;
  self->install_callbacks();
  if (options.minimised) {
    glfwIconifyWindow(self->window_);
  } else if (beside) {
    self->show_when_drawn_ = true;
  } else {
    glfwShowWindow(self->window_);
  }
  if (beside) {
    glfwMakeContextCurrent(previous_gl);
    ImGui::SetCurrentContext(previous_ui);
  }
  return self;
}

GlWindow::~GlWindow() {
  GLFWwindow* previous_gl = glfwGetCurrentContext();
  ImGuiContext* previous_ui = ImGui::GetCurrentContext();
  if (context_) {
    // The renderer frees its textures and programs in the window's own GL context.
    if (window_) glfwMakeContextCurrent(window_);
    ImGui::SetCurrentContext(context_);
    if (backends_ready_) {
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
    }
    ImGui::DestroyContext(context_);
  }
  if (beside_) {
    if (window_) glfwDestroyWindow(window_);
    glfwMakeContextCurrent(previous_gl == window_ ? nullptr : previous_gl);
    ImGui::SetCurrentContext(previous_ui == context_ ? nullptr : previous_ui);
    return;
  }
  std::lock_guard lock(g_live_mu);
  if (window_) glfwDestroyWindow(window_);
  keep_libraries_loaded();
  glfwTerminate();
  g_live = false;
}

void GlWindow::mark_input(GLFWwindow* w) {
  if (auto* self = owner(w)) self->settle_frames_ = 3;
  g_input_frames = 3;
}

namespace {

// Input of one window goes to that window's toolkit context, whichever is current: with two
// windows the toolkit's own callbacks would hand every event to the current one.
template <class F>
void routed(ImGuiContext* context, F&& forward) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  if (context) ImGui::SetCurrentContext(context);
  forward();
  ImGui::SetCurrentContext(previous);
}

}  // namespace

void GlWindow::install_callbacks() {
  // Every event the toolkit takes goes through the latch, in the order it came.
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) { take(w, InputEvent::focus(focused != 0)); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) { take(w, InputEvent::enter(entered != 0)); });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) { take(w, InputEvent::move(x, y)); });
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
    auto e = InputEvent::button(button, action == GLFW_PRESS);
    e.mods = mods;
    take(w, e);
  });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) { take(w, InputEvent::scroll(x, y)); });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    const auto act = action == GLFW_PRESS    ? InputEvent::Action::Press
                     : action == GLFW_REPEAT ? InputEvent::Action::Repeat
                                             : InputEvent::Action::Release;
    take(w, {InputEvent::Kind::Key, act, key, scancode, mods});
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) { take(w, InputEvent::typed(c)); });
  glfwSetDropCallback(window_, [](GLFWwindow* w, int count, const char** paths) {
    if (count <= 0 || !paths) return;
    // The paths are the desktop's bytes, kept as they are: a name that is not UTF-8 still names
    // its file.
    std::vector<std::filesystem::path> dropped;
    dropped.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      if (paths[i] && paths[i][0] != '\0') dropped.emplace_back(paths[i]);
    }
    // The drag moved the pointer over the window, so its place is where the files fell.
    double x = 0, y = 0;
    glfwGetCursorPos(w, &x, &y);
    take(w, InputEvent::drop(std::move(dropped), x, y));
  });
  glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int, int) { mark_input(w); });
  glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { mark_input(w); });
  glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { mark_input(w); });
  glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
    auto* self = owner(w);
    if (!self || !self->hold_close_) return;
    // The frame decides: the press is held back and reported.
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    self->close_pressed_ = true;
    mark_input(w);
  });
}

void GlWindow::take(GLFWwindow* w, const InputEvent& e) {
  if (auto* self = owner(w); self && self->input_.admit(e)) routed(self->context_, [&] { self->deliver(e); });
  mark_input(w);
}

// With this window's toolkit context current.
void GlWindow::deliver(const InputEvent& e) {
  using Kind = InputEvent::Kind;
  const bool down = e.action != InputEvent::Action::Release;
  switch (e.kind) {
    case Kind::Key: {
      const int action = e.action == InputEvent::Action::Press    ? GLFW_PRESS
                         : e.action == InputEvent::Action::Repeat ? GLFW_REPEAT
                                                                  : GLFW_RELEASE;
      ImGui_ImplGlfw_KeyCallback(window_, e.key, e.scancode, action, e.mods);
      return;
    }
    case Kind::Char:
      ImGui_ImplGlfw_CharCallback(window_, e.codepoint);
      return;
    case Kind::Button:
      ImGui_ImplGlfw_MouseButtonCallback(window_, e.key, down ? GLFW_PRESS : GLFW_RELEASE, e.mods);
      return;
    case Kind::Scroll:
      ImGui_ImplGlfw_ScrollCallback(window_, e.x, e.y);
      return;
    case Kind::Enter:
      ImGui_ImplGlfw_CursorEnterCallback(window_, down ? GLFW_TRUE : GLFW_FALSE);
      return;
    case Kind::Focus:
      ImGui_ImplGlfw_WindowFocusCallback(window_, down ? GLFW_TRUE : GLFW_FALSE);
      return;
    case Kind::Drop:
      drops_.push_back({e.paths, e.x, e.y});
      return;
    case Kind::Move:
      // The toolkit reads the pointer's place as a frame begins.
      return;
  }
}

void GlWindow::run(const std::function<void(GlWindow&)>& frame) {
  while (!glfwWindowShouldClose(window_)) {
    if (settle_frames_ > 0 || g_input_frames > 0) {
      settle_frames_ = std::max(0, settle_frames_ - 1);
      g_input_frames = std::max(0, g_input_frames - 1);
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(idle_wait_).count());
    }
    draw_one(frame);
  }
}

void GlWindow::draw_one(const std::function<void(GlWindow&)>& frame) {
  // A window that the X server no longer knows (destroyed from outside) reports no size: it is
  // closed, since nothing can be drawn into it any more.
  auto [inner_w, inner_h] = size();
  if (inner_w < 0 || inner_h < 0) {
    close();
    return;
  }
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  render(frame);
}

void GlWindow::poll_and_draw(const std::function<void(GlWindow&)>& frame) {
  glfwPollEvents();
  draw_one(frame);
  glFinish();
}

void GlWindow::draw_frame(const std::function<void(GlWindow&)>& frame) {
  GLFWwindow* previous_gl = glfwGetCurrentContext();
  ImGuiContext* previous_ui = ImGui::GetCurrentContext();
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(context_);
  render(frame);
  glfwMakeContextCurrent(previous_gl);
  ImGui::SetCurrentContext(previous_ui);
}

void GlWindow::render(const std::function<void(GlWindow&)>& frame) {
  for (const auto& e : input_.frame_begins()) deliver(e);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  if (input_.holding()) {
    // Events still held are handed on by the frames after this one; until then the toolkit
    // sees the mouse as the events it was given left it, not as it is now.
    settle_frames_ = std::max(settle_frames_, 1);
    g_input_frames = std::max(g_input_frames, 1);
    ImGuiIO& io = ImGui::GetIO();
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) io.MouseDown[b] = input_.buttons_down().contains(b);
    if (auto at = input_.pointer(); at && ImGui::IsMousePosValid(&io.MousePos))
      io.MousePos = ImVec2(static_cast<float>(at->first), static_cast<float>(at->second));
  }
  ImGui::NewFrame();
  frame(*this);
  ImGui::Render();
  auto [w, h] = framebuffer_size();
  glViewport(0, 0, w, h);
  glClearColor(0.08f, 0.08f, 0.09f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if ((capture_ || capture_pixels_) && w > 0 && h > 0) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    if (capture_) {
      last_capture_ = write_png_bottom_up(*capture_, w, h, pixels);
      capture_.reset();
    }
    if (auto done = std::exchange(capture_pixels_, nullptr)) {
      // OpenGL reads from the bottom row up; the picture is handed on upright.
      const size_t row = static_cast<size_t>(w) * 4;
      std::vector<uint8_t> upright(pixels.size());
      for (int y = 0; y < h; ++y)
        std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(row * (h - 1 - y)), row,
                    upright.begin() + static_cast<ptrdiff_t>(row * y));
      done(static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::move(upright));
    }
  }
  glfwSwapBuffers(window_);
  if (std::exchange(show_when_drawn_, false)) {
    glfwShowWindow(window_);
    // What was drawn before the window was on screen is not kept: drawn again at once.
    g_input_frames = std::max(g_input_frames, 3);
  }
}

void GlWindow::close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
bool GlWindow::closing() const { return glfwWindowShouldClose(window_); }

void GlWindow::show_and_focus() {
  glfwShowWindow(window_);
  glfwRestoreWindow(window_);
  glfwFocusWindow(window_);
  settle_frames_ = 3;
}

void GlWindow::capture_next_frame_pixels(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)> done) {
  capture_pixels_ = std::move(done);
  keep_drawing(1);
}

void GlWindow::hide() { glfwHideWindow(window_); }
void GlWindow::minimise() { glfwIconifyWindow(window_); }
bool GlWindow::focused() const { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }
bool GlWindow::full_screen() const { return glfwGetWindowMonitor(window_) != nullptr; }

void GlWindow::set_full_screen(bool on) {
  if (on == full_screen()) return;
  if (!on) {
    glfwSetWindowMonitor(window_, nullptr, windowed_x_, windowed_y_, std::max(1, windowed_w_), std::max(1, windowed_h_),
                         GLFW_DONT_CARE);
    return;
  }
  glfwGetWindowPos(window_, &windowed_x_, &windowed_y_);
  glfwGetWindowSize(window_, &windowed_w_, &windowed_h_);
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
  if (!mode) return;
  glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> GlWindow::display() const {
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  const long cx = long{x} + w / 2, cy = long{y} + h / 2;
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (!mode) continue;
    if (cx >= mx && cx < long{mx} + mode->width && cy >= my && cy < long{my} + mode->height)
      return std::pair{std::pair{static_cast<int>(cx), static_cast<int>(cy)}, std::pair{mode->width, mode->height}};
  }
  return std::nullopt;
}

void GlWindow::keep_drawing(int frames) { settle_frames_ = std::max(settle_frames_, frames); }

void GlWindow::capture_next_frame(std::filesystem::path png) {
  capture_ = std::move(png);
  keep_drawing(1);
}

std::pair<int, int> GlWindow::framebuffer_size() const {
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  return {w, h};
}

std::pair<int, int> GlWindow::size() const {
  int w = 0, h = 0;
  glfwGetWindowSize(window_, &w, &h);
  return {w, h};
}

bool GlWindow::iconified() const { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
bool GlWindow::visible() const { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; }
bool GlWindow::maximised() const { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; }
void GlWindow::set_maximised(bool on) {
  if (on) {
    glfwMaximizeWindow(window_);
  } else {
    glfwRestoreWindow(window_);
  }
}

void GlWindow::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  glfwSetWindowTitle(window_, title.c_str());
}

std::pair<int, int> GlWindow::position() const {
  int x = 0, y = 0;
  glfwGetWindowPos(window_, &x, &y);
  return {x, y};
}

void GlWindow::move_to(int x, int y) { glfwSetWindowPos(window_, x, y); }
void GlWindow::resize(int width, int height) { glfwSetWindowSize(window_, std::max(1, width), std::max(1, height)); }
void GlWindow::focus() { glfwFocusWindow(window_); }
unsigned long GlWindow::x11_id() const { return window_ ? glfwGetX11Window(window_) : 0; }

void GlWindow::wake() {
  std::lock_guard lock(g_live_mu);
  if (g_live) glfwPostEmptyEvent();
}

mc::Status write_png_bottom_up(const std::filesystem::path& path, int width, int height,
                               const std::vector<uint8_t>& rgba) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4)
    return mc::fail("the picture's size does not match its pixels");
  // The window has no use for transparency: a shot shows what the screen shows.
  std::vector<uint8_t> opaque = rgba;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  // A negative stride writes the rows from the last up, turning OpenGL's picture upright.
  if (!png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), -width * 4, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return mc::failf("could not write {}: {}", path.string(), why);
  }
  return {};
}

}  // namespace marrowvane::window
