// The settings page of the real program under a private X server, played with xdotool: rows are
// found by their labels in the widget map the window writes, brought into view with the wheel,
// and edited; a scripted core records what reaches it, and a program with its own core keeps
// the edits in its config.json. Pictures of the page at chosen scrolls are kept for review.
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
#include "app/window/display.h"
#include "app/window/png_read.h"
#include "core/config/config.h"
#include "core/json/json.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
namespace ui = marrowvane::ui;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
using marrowvane_test::Program;

// A sanitized window on a software renderer, on a machine busy with other tests.
constexpr std::chrono::seconds kSlow{60};
constexpr int kWidth = 1000, kHeight = 680;
// Where the page's rows can be clicked: below the header, above the window's bottom edge.
constexpr float kTop = 90, kBottom = kHeight - 40;

std::vector<ui::Item> read_map(const fs::path& path) {
  std::vector<ui::Item> items;
  auto doc = mc::json::parse(marrowvane_test::slurp(path));
  if (!doc || !doc->is_array()) return items;
  for (const auto& v : doc->items()) {
    const auto* kind = v.find("kind");
    const auto* text = v.find("text");
    const auto* rect = v.find("rect");
    if (!kind || !text || !rect || rect->items().size() != 4) continue;
    ui::Item i;
    i.kind = std::string(kind->text());
    i.text = std::string(text->text());
    const auto r = rect->items();
    i.rect = {float(r[0].as_f64()), float(r[1].as_f64()), float(r[2].as_f64()), float(r[3].as_f64())};
    items.push_back(std::move(i));
  }
  return items;
}

using marrowvane_test::changed_keys;

// The real window on its own X server: xdotool at it, and the rows it drew found by label.
class Window {
 public:
  Window(const fs::path& dir, std::vector<std::string> args, marrowvane_test::Env env) : map_(dir / "widgets.json") {
    env.push_back({"DISPLAY", display_.name()});
    env.push_back({"MARROWVANE_WINDOW", std::to_string(kWidth) + "x" + std::to_string(kHeight)});
    env.push_back({"MARROWVANE_TAB", "settings"});
    env.push_back({"MARROWVANE_WIDGET_MAP", map_.string()});
    program_.emplace(dir / "config", dir / "window.out", std::move(args), env);
    id_ = display_.find_window("Marrowvane");
  }
  Program& program() { return *program_; }
  bool opened() const { return !id_.empty(); }

  // The item once the window drew it.
  std::optional<ui::Item> find(const std::string& text, const std::string& kind) const {
    std::optional<ui::Item> found;
    eventually(
        [&] {
          for (const auto& i : read_map(map_)) {
            if (i.text == text && i.kind == kind) {
              found = i;
              return true;
            }
          }
          return false;
        },
        kSlow);
    return found;
  }
  // The item once it stays put: a pop-up takes its place a frame after it opens, and the window
  // may wait up to a second for that frame.
  std::optional<ui::Item> settled(const std::string& text, const std::string& kind) const {
    auto item = find(text, kind);
    for (int i = 0; item && i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      auto again = find(text, kind);
      if (again && again->rect == item->rect) return again;
      item = again;
    }
    return item;
  }
  // Turns the wheel over the page until the item lies where it can be clicked.
  std::optional<ui::Item> reveal(const std::string& text, const std::string& kind) {
    for (int turn = 0; turn < 200; ++turn) {
      auto item = find(text, kind);
      if (!item) return std::nullopt;
      if (item->rect.y0 >= kTop && item->rect.y1 <= kBottom) return item;
      const std::string before = marrowvane_test::slurp(map_);
      const float off = item->rect.y0 < kTop ? kTop - item->rect.y0 : item->rect.y1 - kBottom;
      // A notch moves the page by a few lines; a far row takes several at once.
      const int notches = std::clamp(static_cast<int>(off / 80), 1, 20);
      x("mousemove --window " + id_ + " 700 360");
      x("click --repeat " + std::to_string(notches) + " --delay 30 " + (item->rect.y0 < kTop ? "4" : "5"));
      eventually([&] { return marrowvane_test::slurp(map_) != before; }, std::chrono::seconds(5));
    }
    return std::nullopt;
  }
  void click_at(float px, float py) {
    x("mousemove --window " + id_ + " " + std::to_string(int(px)) + " " + std::to_string(int(py)));
    x("click 1");
  }
  void click(const ui::Item& item) { click_at(item.rect.cx(), item.rect.cy()); }
  void type(const std::string& text) { x("type --delay 40 '" + text + "'"); }
  void x(const std::string& args) {
    display_.xdotool(args);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }

 private:
  marrowvane_test::Display display_;
  fs::path map_;
  std::optional<Program> program_;
  std::string id_;
};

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

TEST_F(SettingsProgram, RowsEditedThroughTheWindowReachTheCoreAsTheirOwnChange) {
  marrowvane_test::ScriptedCore core;
  auto view = desk();
  core.show(view);
  core.serve(dir / "core.sock");
  Window w(dir, {"--connect", (dir / "core.sock").string()}, {});
  ASSERT_TRUE(w.opened()) << w.program().out();
  ASSERT_TRUE(eventually([&] { return core.window_connected(); }, kSlow));

  // Each edit must come as one SetConfig from the View's settings changing only its key; the
  // core then takes it, as a real one would.
  auto one_change = [&](const std::string& what) -> std::optional<mc::config::Config> {
    if (!eventually([&] { return !core.requests_of<Request::SetConfig>().empty(); }, kSlow)) {
      ADD_FAILURE() << what << ": nothing reached the core\n" << w.program().out();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto sets = core.requests_of<Request::SetConfig>();
    EXPECT_EQ(sets.size(), 1u) << what;
    EXPECT_EQ(*sets[0].base, view.config) << what;
    core.forget_requests();
    view.config = *sets[0].config;
    core.show(view);
    return *sets[0].config;
  };
  // The name field: typing goes out half a second after the last key.
  const mc::config::Config before_name = view.config;
  auto name = w.reveal("Name", "field");
  ASSERT_TRUE(name) << w.program().out();
  w.click(*name);
  w.x("key End");
  w.type(" 2");
  auto named = one_change("the name");
  ASSERT_TRUE(named);
  EXPECT_EQ(changed_keys(before_name, *named), std::vector<std::string>{"device_name"});
  EXPECT_EQ(named->device_name, "Desk 2");

  // A switch, then a slider clicked three quarters along its rail.
  const mc::config::Config before_switch = view.config;
  auto hide = w.reveal("Hide this cursor while away", "toggle");
  ASSERT_TRUE(hide);
  w.click(*hide);
  auto switched = one_change("the switch");
  ASSERT_TRUE(switched);
  EXPECT_EQ(changed_keys(before_switch, *switched), std::vector<std::string>{"hide_cursor"});
  EXPECT_FALSE(switched->hide_cursor);

  const mc::config::Config before_slider = view.config;
  auto wait = w.reveal("Wait at the edge", "slider");
  ASSERT_TRUE(wait);
  w.click_at(wait->rect.x0 + wait->rect.width() * 0.75f, wait->rect.cy());
  auto slid = one_change("the slider");
  ASSERT_TRUE(slid);
  EXPECT_EQ(changed_keys(before_slider, *slid), std::vector<std::string>{"switch_delay_ms"});
  EXPECT_EQ(slid->switch_delay_ms % 50, 0u) << "on its steps";
  EXPECT_GE(slid->switch_delay_ms, 600u);
  EXPECT_LE(slid->switch_delay_ms, 900u);

  // A choice among buttons: the look, which the window then draws in.
  const mc::config::Config before_look = view.config;
  auto dark = w.reveal("Dark", "button");
  ASSERT_TRUE(dark);
  w.click(*dark);
  auto looked = one_change("the appearance");
  ASSERT_TRUE(looked);
  EXPECT_EQ(changed_keys(before_look, *looked), std::vector<std::string>{"appearance"});
  EXPECT_EQ(looked->appearance, mc::config::Appearance::Dark);

  // The route drop-down: its entry goes out as a request of its own.
  auto route = w.reveal("This computer's own connection", "combo");
  ASSERT_TRUE(route);
  w.click(*route);
  auto studio = w.settled("Studio", "combo_entry");
  ASSERT_TRUE(studio);
  w.click(*studio);
  ASSERT_TRUE(eventually([&] { return !core.requests_of<Request::RouteInternet>().empty(); }, kSlow));
  const auto routes = core.requests_of<Request::RouteInternet>();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].value, std::optional<std::string>("s1"));
  EXPECT_TRUE(core.requests_of<Request::SetConfig>().empty());
  EXPECT_TRUE(w.program().running());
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
    Window w(run, {"--connect", (run / "core.sock").string()},
             {{"MARROWVANE_SCROLL", scroll}, {"MARROWVANE_SCREENSHOT", (run / "shot.raw").string()},
              {"MARROWVANE_SCREENSHOT_AFTER", "2"}});
    ASSERT_TRUE(w.opened()) << w.program().out();
    ASSERT_TRUE(eventually([&] { return w.program().out().find("screenshot written to") != std::string::npos; }, kSlow))
        << w.program().out();
    const auto shot = marrowvane_test::RawShot::read(run / "shot.raw");
    ASSERT_EQ(shot.width, unsigned(kWidth));
    const char* look = c.look == Appearance::Light ? "light" : "dark";
    EXPECT_TRUE(shot.save_png(marrowvane_test::screenshot_dir() / ("settings-scroll-" + scroll + "-" + look + ".png")));

    // The page stands at the scroll: the first row moved up by that much (rows sit on whole
    // points, so within one).
    auto name = w.find("Name", "field");
    ASSERT_TRUE(name);
    if (!name_at) name_at = name->rect.y0;
    EXPECT_NEAR(name->rect.y0, *name_at - c.scroll, 1.0f) << scroll;
    // A card in sight is filled in the look's surface colour.
    std::optional<ui::Rect> card;
    for (const auto& i : read_map(run / "widgets.json")) {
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
  w.click(*name);
  w.x("key End");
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

  // Of the settings a user edits, only the edited ones moved; the core keeps its own records of
  // the computers it knows, their layout and when synced preferences last changed.
  auto last = saved();
  ASSERT_TRUE(last);
  auto moved = changed_keys(first, *last);
  std::erase_if(moved, [](const std::string& k) { return k == "known_devices" || k == "layout" || k == "prefs_updated_at"; });
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"appearance", "device_name", "hide_cursor", "switch_delay_ms"}));
  EXPECT_TRUE(w.program().running());
}

}  // namespace
