// The settings page in a real window under Xvfb: a busy desk drawn in the dark and the light
// look with every section open, kept as pictures, and the cards' fill read back by pixel.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ui/look.h"
#include "app/ui/recording_link.h"
#include "app/ui/views/app.h"
#include "app/ui/headless.h"
#include "app/ui/headless_pages.h"
#include "app/window/display.h"
#include "app/window/gl_window.h"
#include "app/window/png_read.h"

namespace {

namespace fs = std::filesystem;
namespace ui = marrowvane::ui;
using marrowvane::window::GlWindow;

TEST(SettingsWindowUnderXvfb, EverySectionOpenInBothLooksWithCardFills) {
  marrowvane_test::keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  marrowvane::window::Options options;
  options.title = "Settings page test";
  options.width = 1000;
  options.height = 760;
  options.setup = ui::install_look;
  auto opened = GlWindow::open(options);
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;

  // Kept beside the test program for review.
  const fs::path shots = fs::current_path() / "settings-shots";
  fs::create_directories(shots);

  marrowvane_test::RecordingLink link;
  link.current = std::make_shared<marrowvane::ipc::View>(marrowvane_test::busy_view());
  ui::App app;
  app.page = ui::Page::Settings;
  app.now_ms = 1'700'000'200'000;
  app.settings.link = &link;

  struct Shot {
    bool light;
    float scroll;
    fs::path path;
    // A card seen in the shot, in window points.
    std::optional<ui::Rect> card;
  };
  std::vector<Shot> plan;
  for (bool light : {false, true}) {
    // Down the whole page, one window at a time; the last ones stop at its end.
    for (float scroll = 0; scroll <= 9800; scroll += 700) {
      plan.push_back({light, scroll,
                      shots / (std::string(light ? "light" : "dark") + "-" + std::to_string(int(scroll)) + ".png"),
                      std::nullopt});
    }
  }
  ui::Trace trace;
  size_t at = 0;
  int frame = 0;
  win.set_idle_wait(std::chrono::milliseconds(1));
  win.run([&](GlWindow& w) {
    ++frame;
    // Four frames per shot: the look, the scroll, the settled page, then the captured one.
    const size_t shot = static_cast<size_t>(frame / 4);
    const int step = frame % 4;
    if (shot >= plan.size()) {
      w.close();
      return;
    }
    if (step == 0) {
      ui::set_theme(plan[shot].light ? 1 : 2);
      app.settings.scroll_to = plan[shot].scroll;
    }
    trace.clear();
    ui::set_current_trace(&trace);
    ui::begin_main_window();
    auto view = link.view();
    ui::main_view(app, *view, marrowvane_test::headless_pages(app, *view));
    ui::end_main_window();
    ui::set_current_trace(nullptr);
    if (step == 3) {
      for (const auto& item : trace.items()) {
        if (item.kind == "card" && std::max(item.rect.y0, 20.0f) + 20 < std::min(item.rect.y1, options.height)) {
          plan[shot].card = item.rect;
          break;
        }
      }
      w.capture_next_frame(plan[shot].path);
      at = shot;
    }
    w.keep_drawing(2);
  });
  ::unsetenv("DISPLAY");
  EXPECT_EQ(at + 1, plan.size());
  EXPECT_TRUE(link.sent.empty());

  for (const auto& s : plan) {
    ASSERT_TRUE(fs::exists(s.path)) << s.path;
    marrowvane_test::Png png(s.path);
    ASSERT_TRUE(s.card) << s.path.filename();
    const ui::Palette& p = s.light ? ui::kLightPalette : ui::kDarkPalette;
    // Inside the card's left margin, past its rounding: the fill alone.
    const auto fill = png.at(static_cast<int>(s.card->x0 + 10), static_cast<int>(std::max(s.card->y0, 20.0f) + 10));
    EXPECT_EQ(fill, (std::array<uint8_t, 3>{p.surface.r, p.surface.g, p.surface.b})) << s.path;
  }
}

}  // namespace
