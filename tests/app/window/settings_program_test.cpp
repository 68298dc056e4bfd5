// The settings page of the real program under a private X server, played with xdotool: rows are
// found by their labels in the widget map the window writes, brought into view with the wheel,
// and edited; a scripted core records what reaches it, and a program with its own core keeps
// the edits in its config.json. Pictures of the page at chosen scrolls, taken once it came to
// rest, are kept for review.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/scripted_core.h"
#include "app/ui/changed_keys.h"
#include "app/ui/look.h"
#include "app/ui/trace.h"
#include "app/window/settings_window.h"
#include "app/window/png_read.h"
#include "core/config/config.h"
#include "core/json/json.h"
// Last: Xlib's macros reach no header after it.
#include "app/window/capture_xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
namespace ui = marrowvane::ui;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::Program;

using marrowvane_test::changed_keys;
using marrowvane_test::kBottom;
using marrowvane_test::kSlow;
using marrowvane_test::kTop;
using marrowvane_test::kWidth;
using Window = marrowvane_test::SettingsWindow;

class SettingsProgram : public ::testing::Test {
 protected:
  SettingsProgram() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("settings-program-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~SettingsProgram() override { fs::remove_all(dir); }
  fs::path dir;
};

marrowvane::ipc::View desk() {
  auto v = marrowvane::ipc::View::start();
  v.engine.local.id = "me";
  v.engine.local.name = "Desk";
  v.config.device_name = "Desk";
  v.config.welcome_done = true;
  v.config.labs = true;
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.shares_internet = true;
  v.engine.known["s1"] = studio;
  v.engine.peers["s1"] = studio;
  v.config.paired["s1"] = {};
  v.status.connected["s1"] = {};
  return v;
}

TEST_F(SettingsProgram, HeldScrollsArePicturedInBothLooks) {
  using Appearance = mc::config::Appearance;
  struct Case {
    float scroll;
    Appearance look;
  };
  const Case cases[] = {{0, Appearance::Light}, {1200, Appearance::Dark}, {2400, Appearance::Light}};
  std::optional<float> name_at;
  for (const auto& c : cases) {
    marrowvane_test::ScriptedCore core;
    auto view = desk();
    view.config.appearance = c.look;
    core.show(view);
    const fs::path run = dir / std::to_string(int(c.scroll));
    fs::create_directories(run);
    core.serve(run / "core.sock");
    const std::string scroll = std::to_string(int(c.scroll));
    Window w(run, {"--connect", (run / "core.sock").string()}, {{"MARROWVANE_SCROLL", scroll}});
    ASSERT_TRUE(w.opened()) << w.program().out();
    // The picture is taken once the window took the core's View, drew the page at its scroll
    // and came to rest.
    ASSERT_TRUE(eventually([&] { return core.view_sent(); }, kSlow)) << w.program().out();
    ASSERT_TRUE(w.find("Name", "field")) << w.program().out();
    const auto drawn = marrowvane_test::parse_map(w.drawn());
    const auto shot = marrowvane_test::steady_picture(w.display_name(), w.window_id());
    ASSERT_EQ(shot.width, unsigned(kWidth)) << "no steady picture of the window";
    const char* look = c.look == Appearance::Light ? "light" : "dark";
    EXPECT_TRUE(shot.save_png(marrowvane_test::screenshot_dir() / ("settings-scroll-" + scroll + "-" + look + ".png")));

    // The page stands at the scroll: the first row moved up by that much (rows sit on whole
    // points, so within one).
    auto name = marrowvane_test::locate(drawn, {"Name", "field", {}});
    ASSERT_TRUE(name);
    if (!name_at) name_at = name->rect.y0;
    EXPECT_NEAR(name->rect.y0, *name_at - c.scroll, 1.0f) << scroll;
    // A card in sight is filled in the look's surface colour.
    std::optional<ui::Rect> card;
    for (const auto& i : drawn) {
      if (i.kind == "card" && std::max(i.rect.y0, kTop) + 20 < std::min(i.rect.y1, kBottom)) {
        card = i.rect;
        break;
      }
    }
    ASSERT_TRUE(card) << scroll;
    const ui::Palette& p = c.look == Appearance::Light ? ui::kLightPalette : ui::kDarkPalette;
    EXPECT_EQ(shot.at(uint32_t(card->x0 + 10), uint32_t(std::max(card->y0, kTop) + 10)),
              (std::array<uint8_t, 3>{p.surface.r, p.surface.g, p.surface.b}))
        << scroll;
    core.stop();
  }
}

TEST_F(SettingsProgram, TheProgramWithItsOwnCoreKeepsEachEditInItsSettingsFile) {
  Window w(dir, {}, {});
  ASSERT_TRUE(w.opened()) << w.program().out();
  const fs::path file = dir / "config" / "config.json";
  auto saved = [&]() -> std::optional<mc::config::Config> {
    auto c = mc::config::Config::deserialize(marrowvane_test::slurp(file));
    if (!c) return std::nullopt;
    return *c;
  };
  // The file is written as the core starts; every edit then writes it again.
  ASSERT_TRUE(eventually([&] { return saved().has_value(); }, kSlow)) << w.program().out();
  const mc::config::Config first = *saved();
  auto until = [&](const std::function<bool(const mc::config::Config&)>& done) {
    return eventually([&] {
      auto c = saved();
      return c && done(*c);
    }, kSlow);
  };

  auto name = w.reveal("Name", "field");
  ASSERT_TRUE(name) << w.program().out();
  ASSERT_TRUE(w.click_field(*name)) << w.program().out();
  w.press("End");
  w.type("x");
  EXPECT_TRUE(until([&](const mc::config::Config& c) { return c.device_name == first.device_name + "x"; }))
      << w.program().out();

  auto hide = w.reveal("Hide this cursor while away", "toggle");
  ASSERT_TRUE(hide);
  w.click(*hide);
  EXPECT_TRUE(until([&](const mc::config::Config& c) { return c.hide_cursor != first.hide_cursor; }));

  auto wait = w.reveal("Wait at the edge", "slider");
  ASSERT_TRUE(wait);
  w.click_at(wait->rect.x0 + wait->rect.width() * 0.75f, wait->rect.cy());
  EXPECT_TRUE(until([](const mc::config::Config& c) { return c.switch_delay_ms >= 600 && c.switch_delay_ms <= 900; }));

  auto dark = w.reveal("Dark", "button");
  ASSERT_TRUE(dark);
  w.click(*dark);
  EXPECT_TRUE(until([](const mc::config::Config& c) { return c.appearance == mc::config::Appearance::Dark; }));

  // A corner's switch changes its own bit.
  auto corner = w.reveal("Top left", "toggle");
  ASSERT_TRUE(corner);
  w.click(*corner);
  EXPECT_TRUE(until([&](const mc::config::Config& c) { return c.dead_corners == (first.dead_corners ^ 1); }));

  // A command, ended with Enter and kept as typed.
  auto arrive = w.reveal("When the pointer arrives", "field");
  ASSERT_TRUE(arrive);
  ASSERT_TRUE(w.click_field(*arrive)) << w.program().out();
  w.type(" echo in ");
  ASSERT_TRUE(w.enter("When the pointer arrives")) << w.program().out();
  EXPECT_TRUE(until([](const mc::config::Config& c) { return c.enter_command == " echo in "; }));

  // Labs brings the port rows, and a port typed there is opened.
  auto labs = w.reveal("Show features in Labs", "toggle");
  ASSERT_TRUE(labs);
  w.click(*labs);
  EXPECT_TRUE(until([&](const mc::config::Config& c) { return c.labs != first.labs; }));
  auto port = w.reveal("Open a port", "field");
  ASSERT_TRUE(port) << w.program().out();
  ASSERT_TRUE(w.click_field(*port)) << w.program().out();
  w.type("2222");
  ASSERT_TRUE(w.enter("Open a port")) << w.program().out();
  EXPECT_TRUE(until([](const mc::config::Config& c) { return c.open_ports.count(2222) == 1; }));

  // Of the settings a user edits, only the edited ones moved; the core keeps its own records of
  // the computers it knows, their layout and when synced preferences last changed.
  auto last = saved();
  ASSERT_TRUE(last);
  auto moved = changed_keys(first, *last);
  std::erase_if(moved, [](const std::string& k) { return k == "known_devices" || k == "layout" || k == "prefs_updated_at"; });
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"appearance", "dead_corners", "device_name", "enter_command", "hide_cursor",
                                             "labs", "open_ports", "switch_delay_ms"}));
  EXPECT_TRUE(w.program().running());
}

}  // namespace
