// The window layer: options, frames, the wake from another thread and the read-back of what
// was drawn; and the main window's size from its environment variable.
#include <gtest/gtest.h>
#include <imgui.h>


#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/window/display.h"
#include "app/window/png_read.h"
#include "app/window/gl_window.h"
#include "app/window/launch.h"
#include "app/ui/headless.h"

// Mesa keeps a few allocations for the life of its driver and unloads it with the display; the
// driver stays loaded here so that those are named and let pass.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libLLVM\nleak:libglapi.so\n";
}

namespace {

using marrowvane_test::keep_gl_loaded;
using marrowvane_test::Png;

namespace fs = std::filesystem;
using marrowvane::window::GlWindow;

TEST(WindowSize, ReadFromTheEnvironmentOrDefault) {
  const std::pair<float, float> fallback{1000, 680};
  const std::vector<std::pair<std::optional<std::string_view>, std::pair<float, float>>> cases = {
      {"1200x800", {1200, 800}},  {"1200 x 800", {1200, 800}}, {" 900.5x\t700 ", {900.5f, 700}},
      {"1200", fallback},          {"wide x 800", fallback},     {"1200x800x3", fallback},
      {"x800", fallback},          {std::nullopt, fallback},     {"", fallback},
      // Sizes no window can have: the window opens at the default rather than not at all.
      {"-5x800", fallback},        {"nanx800", fallback},        {"1200xinf", fallback},
      {"0x0", fallback},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(marrowvane::window_size_from(text), size) << text.value_or("(unset)");
}

TEST(WindowOptions, MainAndMessageWindows) {
  auto main = marrowvane::main_window_options("1200x800", true);
  EXPECT_EQ(main.title, "Marrowvane");
  EXPECT_EQ(main.app_id, "app.marrowvane.desktop");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(1200.f, 800.f));
  EXPECT_EQ(main.min_size, std::pair(780.f, 540.f));
  EXPECT_TRUE(main.resizable);
  EXPECT_TRUE(main.minimised);
  auto message = marrowvane::message_window_options();
  EXPECT_EQ(std::pair(message.width, message.height), std::pair(420.f, 140.f));
  EXPECT_FALSE(message.resizable);
  EXPECT_FALSE(message.min_size);
}


TEST(GlWindowUnderXvfb, OpensWithItsOptionsDrawsAndWakesFromAnotherThread) {
  keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  marrowvane::window::Options options;
  options.title = "Window layer test";
  options.width = 640;
  options.height = 400;
  options.min_size = std::pair(600.f, 300.f);
  auto opened = GlWindow::open(options);
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;
  EXPECT_FALSE(GlWindow::open(options)) << "one window at a time";

  const std::string id = display.find_window("Window layer test");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(display.xdotool("search --class '^app.marrowvane.desktop$'"), id);

  const fs::path shot = fs::temp_directory_path() / ("window-layer-" + std::to_string(::getpid()) + ".png");
  // Long enough that only a wake can end the test in time.
  win.set_idle_wait(std::chrono::minutes(10));
  std::atomic<bool> asked{false};
  std::thread other;
  int frames = 0;
  win.run([&](GlWindow& w) {
    ++frames;
    // A red square in the top left corner, on the cleared background.
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(100, 100), IM_COL32(220, 40, 40, 255));
    if (frames == 2) w.capture_next_frame(shot);
    if (frames == 4) other = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      asked = true;
      GlWindow::wake();
    });
    if (asked) w.close();
  });
  other.join();
  ASSERT_TRUE(win.last_capture().has_value());
  ASSERT_TRUE(*win.last_capture()) << win.last_capture()->error().chain();
  EXPECT_EQ(win.framebuffer_size(), std::pair(640, 400));

  Png png(shot);
  ASSERT_EQ(png.rgba.size(), 640u * 400 * 4);
  // Upright: the square is at the top left, the background at the bottom right.
  EXPECT_EQ(png.at(50, 50), (std::array<uint8_t, 3>{220, 40, 40}));
  EXPECT_NE(png.at(600, 350), (std::array<uint8_t, 3>{220, 40, 40}));
  fs::remove(shot);
  ::unsetenv("DISPLAY");
}

// A window beside the first (the report form, a watched screen) stays off the screen until its
// first frame is drawn, so nobody sees it as an empty black panel meanwhile; the desktop then
// shows what that frame drew.
TEST(GlWindowUnderXvfb, AWindowBesideIsShownOnlyOnceItsFirstFrameIsDrawn) {
  keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  marrowvane::window::Options options;
  options.title = "Main beside test";
  options.width = 320;
  options.height = 200;
  auto opened = GlWindow::open(options);
  ASSERT_TRUE(opened) << opened.error().chain();
  std::unique_ptr<GlWindow> beside;
  const fs::path shot = marrowvane_test::screenshot_dir() / "window-beside-first-frame.png";
  bool hidden_before = false, shown_after = false;
  int frames = 0;
  (*opened)->run([&](GlWindow& w) {
    ++frames;
    if (frames == 2) {
      marrowvane::window::Options o;
      o.title = "Beside test";
      o.width = 300;
      o.height = 180;
      auto made = GlWindow::open_beside(o);
      ASSERT_TRUE(made) << made.error().chain();
      beside = std::move(*made);
      hidden_before = !beside->visible() && display.xdotool("search --onlyvisible --name '^Beside test$'").empty();
      beside->capture_next_frame(shot);
      beside->draw_frame([](GlWindow&) {
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(300, 180), IM_COL32(243, 244, 248, 255));
      });
      shown_after = beside->visible() && !display.xdotool("search --onlyvisible --name '^Beside test$'").empty();
    }
    if (frames >= 4) w.close();
    w.keep_drawing(1);
  });
  EXPECT_TRUE(hidden_before) << "mapped before anything was drawn in it";
  EXPECT_TRUE(shown_after);
  ASSERT_TRUE(beside->last_capture() && *beside->last_capture());
  Png png(shot);
  ASSERT_FALSE(png.rgba.empty());
  EXPECT_EQ(png.at(150, 90), (std::array<uint8_t, 3>{243, 244, 248})) << "the first frame holds the form's light fill";
  beside.reset();
  ::unsetenv("DISPLAY");
}

// Fills the graphics card clears give the pixels the toolkit's own fills give: on whole pixels
// or not, rounded or square, clipped, over something translucent and under a later line.
TEST(GlWindowUnderXvfb, ClearedFillsHaveTheToolkitsPixels) {
  keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  marrowvane::window::Options options;
  options.title = "Cleared fills";
  options.width = 640;
  options.height = 400;
  auto opened = GlWindow::open(options);
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;
  namespace ui = marrowvane::ui;
  struct Case {
    ui::Rect rect;
    float rounding;
    bool clipped;
  };
  const Case cases[] = {
      {{20, 20, 300, 200}, 8, false},        {{310.5f, 20.25f, 500.5f, 150}, 6, false},
      {{20, 220, 200, 380}, 0, false},       {{350, 180, 640, 390}, 8, true},
      {{520, 20, 530, 30}, 8, false},        {{150, 150, 380, 280}, 40, false},
  };
  const ui::Rgba panel{21, 24, 30, 255}, inset{13, 15, 19, 255};
  int clears[2] = {0, 0};
  auto scene = [&](bool cleared) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    if (!cleared || !ui::clear_display(panel))
      dl->AddRectFilled(ImVec2(0, 0), ImVec2(640, 400), IM_COL32(panel.r, panel.g, panel.b, 255));
    dl->AddRectFilled(ImVec2(100, 100), ImVec2(400, 300), IM_COL32(220, 40, 40, 120));
    for (const Case& c : cases) {
      if (c.clipped) dl->PushClipRect(ImVec2(400, 200), ImVec2(600, 300));
      if (cleared) {
        ui::fill_rect(dl, c.rect, inset, c.rounding);
      } else {
        dl->AddRectFilled(ImVec2(c.rect.x0, c.rect.y0), ImVec2(c.rect.x1, c.rect.y1),
                          IM_COL32(inset.r, inset.g, inset.b, 255), c.rounding);
      }
      if (c.clipped) dl->PopClipRect();
    }
    dl->AddLine(ImVec2(10, 390), ImVec2(630, 10), IM_COL32(255, 255, 255, 60), 1.0f);
    for (const ImDrawCmd& cmd : dl->CmdBuffer) clears[cleared] += cmd.UserCallback != nullptr;
  };
  std::vector<uint8_t> pictures[2];
  for (int cleared = 0; cleared < 2; ++cleared) {
    for (int i = 0; i < 3; ++i) {
      if (i == 2)
        win.capture_next_frame_pixels([&pictures, cleared](uint32_t, uint32_t, std::vector<uint8_t> px) {
          pictures[cleared] = std::move(px);
        });
      win.poll_and_draw([&](GlWindow&) { scene(cleared == 1); });
    }
  }
  ASSERT_EQ(pictures[0].size(), 640u * 400 * 4);
  EXPECT_TRUE(pictures[0] == pictures[1]) << "the cleared fills changed pixels";
  // The cleared frame did leave the display and the fills on whole pixels to the card: one clear
  // for the display, up to three for each of four fills.
  EXPECT_EQ(clears[0], 0);
  EXPECT_GE(clears[1], 1 + 4);
  // The first rectangle's middle has the fill's colour, the corner outside it the panel's.
  const size_t middle = (size_t(100) * 640 + 150) * 4, corner = (size_t(20) * 640 + 20) * 4;
  EXPECT_EQ(pictures[1][middle], inset.r);
  EXPECT_EQ(pictures[1][corner], panel.r);
  ::unsetenv("DISPLAY");
}

TEST(GlWindow, WithoutADisplayFailsCleanly) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9999", 1);
  auto opened = GlWindow::open({});
  EXPECT_FALSE(opened);
  if (!opened) {
    EXPECT_NE(opened.error().chain().find("could not start the window system"), std::string::npos);
  }
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

TEST(MessageWindow, ALongMessageWrapsAndAsksForTheHeightItNeeds) {
  const auto [width, height] = marrowvane::kMessageWindowSize;
  marrowvane::ui::Headless h(width, height);
  marrowvane::MessageDrawn long_one, short_one;
  // The second frame of each, once the toolkit has laid the window out.
  for (int i = 0; i < 2; ++i) h.frame([&] {
    long_one = marrowvane::message_body(
        "Marrowvane is already running on this computer without a window (--headless), so there is no window to "
        "show. Quit it and start Marrowvane again to have one.",
        true);
  });
  for (int i = 0; i < 2; ++i) h.frame([&] { short_one = marrowvane::message_body("Hello", true); });
  EXPECT_LE(long_one.text_right, width) << "wrapped at the window's edge";
  // More lines than one, and the height counts them: the window grows to it when it needs more.
  EXPECT_GT(long_one.height, short_one.height + 10);
  EXPECT_LT(short_one.height, height);
}

TEST(Renderer, NotedOnceAsOpenGL) {
  auto options = marrowvane::note_renderer(marrowvane::message_window_options());
  EXPECT_EQ(options.title, "Marrowvane");
  EXPECT_EQ(marrowvane::renderer(), "OpenGL");
}

}  // namespace
