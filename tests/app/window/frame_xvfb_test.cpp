// The real main window on a private X server, drawing a scripted core over the local socket:
// the layout editor dragged with the X server's test input gives one snapped MoveDevice, and
// the window's screenshots are kept as PNG files under the build folder for review.
#include <gtest/gtest.h>

#include <thread>

#include "app/core_handle.h"
#include "app/program.h"
#include "app/scripted_core.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/window/display.h"
#include "app/window/settings_window.h"
#include "app/window/frame.h"
#include "app/window/gl_commands.h"
#include "app/window/gl_window.h"
#include "app/window/launch.h"
#include "app/window/png_read.h"
#include "core/async/channel.h"
// Last: Xlib's macros reach no header after it.
#include "app/window/capture_xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
using marrowvane::ipc::Request;
using marrowvane_test::eventually;
// The real window runs under the sanitizers on a software renderer: on a busy machine its first
// frames can take many seconds.
constexpr std::chrono::seconds kSlowWindow{60};
using marrowvane_test::Program;

constexpr float kFrameWidth = 1000, kFrameHeight = 680;

mc::device::DeviceInfo computer(std::string id, std::string name, int32_t w, int32_t h) {
  mc::device::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.monitors.push_back({});
  d.monitors.back().rect = {0, 0, w, h};
  d.monitors.back().primary = true;
  return d;
}

// This computer, Studio to its right with a 100-pixel gap and Laptop below: all connected.
marrowvane::ipc::View three_computers(mc::layout::RawOffset studio_at = {2020, 0}) {
  auto v = marrowvane::ipc::View::start();
  v.engine.local = computer("me", "Desk", 1920, 1080);
  v.engine.placed.push_back({v.engine.local, {0, 0}});
  auto studio = computer("s1", "Studio", 1600, 900);
  auto laptop = computer("l1", "Laptop", 1440, 900);
  v.engine.peers["s1"] = studio;
  v.engine.peers["l1"] = laptop;
  v.engine.placed.push_back({studio, studio_at});
  v.engine.placed.push_back({laptop, {0, 1180}});
  v.status.connected["s1"] = {};
  v.status.connected["l1"] = {};
  v.config.welcome_done = true;
  return v;
}

// Where a window of this size draws the computer, found by drawing the same View headless.
marrowvane::ui::Rect drawn_rect(const marrowvane::ipc::View& view, const std::string& name,
                               std::string_view kind = "computer") {
  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = marrowvane::CoreHandle::linked(queue.first);
  handle->publish_from_core(view);
  auto app = std::make_shared<marrowvane::ui::App>();
  app->core_here = false;
  marrowvane::frame::Frame frame(handle, app, nullptr, std::chrono::steady_clock::now());
  struct Still : marrowvane::frame::WindowCommands {
    void bring_to_front() override {}
    void hide() override {}
    void minimise() override {}
    void close() override {}
    bool take_close_request() override { return false; }
    bool visible_on_screen() const override { return true; }
    bool focused() const override { return true; }
    bool full_screen() const override { return false; }
    void set_full_screen(bool) override {}
    std::pair<float, float> pixel_size() const override { return {kFrameWidth, kFrameHeight}; }
    std::optional<marrowvane::ipc::ViewMonitor> display() const override { return std::nullopt; }
    void screenshot(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)>) override {}
    void redraw_within(std::chrono::milliseconds) override {}
  } still;
  marrowvane::ui::Headless h(kFrameWidth, kFrameHeight);
  const auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) h.bare_frame([&] { frame.step(still, now, 1'700'000'000'000); });
  const auto* item = h.trace().find(name, kind);
  EXPECT_TRUE(item) << name;
  return item ? item->rect : marrowvane::ui::Rect{};
}

using Shot = marrowvane_test::RawShot;
using marrowvane_test::screenshot_dir;

class FrameOnXvfb : public ::testing::Test {
 protected:
  FrameOnXvfb() {
    static int n = 0;
    dir = fs::temp_directory_path() / ("frame-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~FrameOnXvfb() override { fs::remove_all(dir); }
  // With a file for the program's own screenshot hook when `shot` is given.
  marrowvane_test::Env env(const std::string& shot = {}) const {
    marrowvane_test::Env e{{"DISPLAY", display.name()},
                           {"MARROWVANE_WINDOW", "1000x680"},
                           {"MARROWVANE_WIDGET_MAP", map().string()}};
    if (!shot.empty()) {
      e.push_back({"MARROWVANE_SCREENSHOT", (dir / shot).string()});
      e.push_back({"MARROWVANE_SCREENSHOT_AFTER", "2"});
    }
    return e;
  }
  fs::path map() const { return dir / "widgets.json"; }
  // The window's picture once the core's View went out to it and the window drew it and came to
  // rest; what it drew then is left in `drawn`.
  Shot picture(const marrowvane_test::ScriptedCore& core, Program& window) {
    const std::string id = display.find_window("Marrowvane");
    EXPECT_FALSE(id.empty()) << window.out();
    EXPECT_TRUE(eventually([&] { return core.view_sent() && fs::exists(map()); }, kSlowWindow))
        << "the window did not take the core's View:\n" << window.out();
    drawn = marrowvane_test::parse_map(marrowvane_test::drawn_map(map(), window.pid(), display.server_pid(), kSlowWindow));
    return marrowvane_test::steady_picture(display.name(), id);
  }
  marrowvane_test::Display display;
  std::vector<marrowvane::ui::Item> drawn;
  fs::path dir;
};

TEST_F(FrameOnXvfb, DraggingAComputerSendsOneSnappedMove) {
  marrowvane_test::ScriptedCore core;
  const auto view = three_computers();
  core.show(view);
  core.serve(dir / "core.sock");
  Program window(dir / "config", dir / "window.out", {"--connect", (dir / "core.sock").string()}, env("layout.raw"));
  const std::string id = display.find_window("Marrowvane");
  ASSERT_FALSE(id.empty()) << window.out();
  ASSERT_TRUE(eventually([&] { return core.window_connected(); }, kSlowWindow))
      << "the window did not reach the core; it said:\n" << window.out();

  // The picture of the editor with its three computers, before anything moves.
  ASSERT_TRUE(eventually([&] { return window.out().find("screenshot written to") != std::string::npos; }, kSlowWindow))
      << window.out();
  const Shot shot = Shot::read(dir / "layout.raw");
  ASSERT_EQ(shot.width, 1000u);
  ASSERT_EQ(shot.height, 680u);
  EXPECT_TRUE(shot.save_png(screenshot_dir() / "frame-layout-dark.png"));
  // The side panel's margin and the page's margin are the dark look's panel colour.
  const auto panel = marrowvane::ui::kDarkPalette.panel;
  const std::array<uint8_t, 3> expected{panel.r, panel.g, panel.b};
  EXPECT_EQ(shot.at(4, 660), expected);
  EXPECT_EQ(shot.at(995, 660), expected);

  const auto studio = drawn_rect(view, "Studio");
  const auto desk = drawn_rect(view, "Desk");
  ASSERT_GT(studio.width(), 10);
  // The gap between the two is 100 layout pixels: a drag a few points short of it lands close
  // enough to Desk's right edge to snap onto it.
  const float scale = desk.width() / 1920;
  const float gap = studio.x0 - desk.x1;
  ASSERT_NEAR(gap, 100 * scale, 1.5);
  const int from_x = static_cast<int>(studio.cx()), from_y = static_cast<int>(studio.cy());
  const int to_x = from_x - static_cast<int>(gap) + 3;
  // Each step once the window has drawn the last: a press taken in the frame of the first moves
  // would start the drag where the pointer already is.
  auto rest = [&] { marrowvane_test::drawn_map(map(), window.pid(), display.server_pid(), kSlowWindow); };
  ASSERT_TRUE(eventually(
      [&] { return marrowvane_test::locate(marrowvane_test::read_map(map()), {"Studio", "computer", {}}).has_value(); },
      kSlowWindow))
      << "the window did not draw the core's computers:\n" << window.out();
  auto x = [&](const std::string& args) {
    display.xdotool(args);
    rest();
  };
  x("windowfocus --sync " + id);
  x("mousemove --window " + id + " " + std::to_string(from_x) + " " + std::to_string(from_y));
  x("mousedown 1");
  for (int step = 1; step <= 4; ++step)
    x("mousemove --window " + id + " " + std::to_string(from_x + (to_x - from_x) * step / 4) + " " +
      std::to_string(from_y));
  x("mouseup 1");

  ASSERT_TRUE(eventually([&] { return !core.requests_of<Request::MoveDevice>().empty(); }, kSlowWindow)) << window.out();
  rest();
  const auto moves = core.requests_of<Request::MoveDevice>();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].id, "s1");
  EXPECT_EQ(moves[0].to, (mc::layout::RawOffset{1920, 0}));

  // The core takes the move and the window goes on drawing, sending nothing more of its own.
  core.show(three_computers({1920, 0}));
  ASSERT_TRUE(eventually([&] { return core.view_sent(); }, kSlowWindow));
  rest();
  EXPECT_EQ(core.requests_of<Request::MoveDevice>().size(), 1u);
  EXPECT_TRUE(window.running());
}

}  // namespace

namespace {

TEST_F(FrameOnXvfb, PagesInBothLooksAreSavedAndPaintedInTheirPalette) {
  using Appearance = mc::config::Appearance;
  struct Case {
    const char* tab;
    Appearance look;
    const char* file;
    // A pairing ask and notes from a phone in the side panel.
    bool asked = false;
  };
  const std::vector<Case> cases = {
      {"settings", Appearance::Light, "frame-settings-light.png"},
      {"map", Appearance::Dark, "frame-map-dark.png"},
      {"connections", Appearance::Light, "frame-connections-light.png"},
      {"layout", Appearance::Light, "frame-layout-light.png"},
      {"layout", Appearance::Dark, "frame-ask-and-notes-dark.png", true},
  };
  for (const auto& c : cases) {
    marrowvane_test::ScriptedCore core;
    auto view = three_computers();
    view.config.appearance = c.look;
    // The map shows three flows on one pair: watched, driven and carrying the internet.
    auto& own = view.status.paths["me"];
    own.links.push_back({"s1", true, 3});
    own.watching = own.driving = own.internet_via = "s1";
    if (c.asked) {
      mc::net::Asker asker;
      asker.name = "Attic";
      view.status.pair_requests["a1"] = {asker, 1};
      for (const char* app : {"Mail", "Chat", "Bank"}) {
        marrowvane::ipc::Note n;
        n.from = "phone";
        n.phone = "Pixel";
        n.key = app;
        n.app = app;
        n.title = "A note";
        n.body = "Something the phone said.";
        n.can_reply = true;
        view.status.notes.push_back(n);
      }
    }
    core.show(view);
    const std::string sock = (dir / (std::string(c.file) + ".sock")).string();
    core.serve(sock);
    auto e = env();
    e.push_back({"MARROWVANE_TAB", c.tab});
    // The last case's window left its map: this one's is waited for afresh.
    fs::remove(map());
    Program window(dir / "config", dir / (std::string(c.file) + ".out"), {"--connect", sock}, e);
    const Shot shot = picture(core, window);
    ASSERT_EQ(shot.width, 1000u) << c.tab << "\n" << window.out();
    EXPECT_TRUE(shot.save_png(screenshot_dir() / c.file));
    const auto panel = c.look == Appearance::Light ? marrowvane::ui::kLightPalette.panel : marrowvane::ui::kDarkPalette.panel;
    const std::array<uint8_t, 3> expected{panel.r, panel.g, panel.b};
    EXPECT_EQ(shot.at(4, 660), expected) << c.tab;
    if (std::string_view(c.tab) == "layout" && !c.asked) {
      // "Fit to view" shows its four corners, found by their pixels: no font has the symbol.
      const auto fit = drawn_rect(view, "⛶", "glyph");
      ASSERT_GT(fit.width(), 0);
      const auto cx = static_cast<int>(fit.cx()), cy = static_cast<int>(fit.cy());
      const auto ground = shot.at(cx, cy);
      auto differs = [&](std::array<uint8_t, 3> px, int by) {
        int d = 0;
        for (int k = 0; k < 3; ++k) d += std::abs(int(px[k]) - int(ground[k]));
        return d > by;
      };
      for (const int sx : {-1, 1}) {
        for (const int sy : {-1, 1}) {
          bool inked = false;
          for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) inked |= differs(shot.at(cx + sx * 6 + dx, cy + sy * 6 + dy), 60);
          EXPECT_TRUE(inked) << "corner " << sx << "," << sy;
        }
      }
      // Inside the corners the square is empty, where a missing glyph's "?" would stand.
      for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy) EXPECT_FALSE(differs(shot.at(cx + dx, cy + dy), 12)) << "an empty middle";
    }
    core.stop();
  }
}

}  // namespace

namespace {

// A first start in a real window, the core in this process: a computer asking to connect shows
// once, in the side panel beside the set-up column, with the accent notice's look, and "Allow"
// on its card, clicked through the X server, answers it once. The picture is kept for review.
TEST(FrameInAWindow, TheSetUpWithAPairingAskShowsItOnceAndAllowAnswersIt) {
  using marrowvane::window::GlWindow;
  marrowvane_test::keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);

  auto view = three_computers();
  view.config.welcome_done = false;
  view.config.appearance = mc::config::Appearance::Light;
  // Input as this computer grants it, so the ask is the only notice.
  view.status.permissions_ok = true;
  mc::net::Asker asker;
  asker.name = "Attic";
  view.status.pair_requests["a1"] = {asker, 1};
  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = marrowvane::CoreHandle::linked(queue.first);
  handle->publish_from_core(view);
  auto app = std::make_shared<marrowvane::ui::App>();
  ASSERT_TRUE(app->core_here) << "only a core in this process shows the set-up";

  auto opened = GlWindow::open(marrowvane::main_window_options("1000x680", false));
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;
  marrowvane::frame::Frame frame(handle, app, nullptr, std::chrono::steady_clock::now());
  marrowvane::window::GlCommands commands(win);
  const fs::path shot = screenshot_dir() / "frame-setup-ask-light.png";
  fs::remove(shot);

  marrowvane::ui::Trace trace, seen;
  std::vector<Request::AnswerRequest> answers;
  std::string window_id;
  int frames = 0;
  bool clicked = false;
  const auto deadline = std::chrono::steady_clock::now() + kSlowWindow;
  win.run([&](GlWindow& w) {
    trace.clear();
    marrowvane::ui::set_current_trace(&trace);
    frame.step(commands, std::chrono::steady_clock::now(), 1'700'000'000'000);
    marrowvane::ui::set_current_trace(nullptr);
    while (auto r = queue.second.try_recv())
      if (auto* a = std::get_if<Request::AnswerRequest>(&r->value)) answers.push_back(*a);
    if (++frames == 3) w.capture_next_frame(shot);
    if (!clicked && fs::exists(shot)) {
      if (window_id.empty()) window_id = display.find_window("Marrowvane");
      // The "Allow" inside the notice's card (the set-up's list may offer one of its own).
      const auto* notice = trace.find("Attic wants to connect", "notice");
      for (const auto& item : trace.items()) {
        if (!notice || window_id.empty() || item.kind != "button" || item.text != "Allow") continue;
        if (item.rect.cy() < notice->rect.y0 || item.rect.cy() > notice->rect.y1 || item.rect.cx() > notice->rect.x1)
          continue;
        seen = trace;
        display.xdotool("mousemove --window " + window_id + " " + std::to_string(int(item.rect.cx())) + " " +
                        std::to_string(int(item.rect.cy())) + " click 1");
        clicked = true;
        break;
      }
    }
    if ((clicked && !answers.empty()) || std::chrono::steady_clock::now() > deadline) w.close();
    w.keep_drawing(1);
  });
  ::unsetenv("DISPLAY");

  ASSERT_TRUE(clicked) << "no Allow on the notice, or no picture";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, "a1");
  EXPECT_EQ(answers[0].answer, marrowvane::ipc::AnswerKind::Allow);
  ASSERT_TRUE(app->wizard) << "the set-up goes on after the answer";

  // One card (its title is also traced as a label), one set of answers.
  for (const char* text : {"Attic wants to connect", "Block", "Not now"})
    EXPECT_EQ(std::count_if(seen.items().begin(), seen.items().end(),
                            [&](const auto& i) { return i.text == text && i.kind != "label"; }),
              1)
        << text;
  const auto* notice = seen.find("Attic wants to connect", "notice");
  ASSERT_TRUE(notice);
  EXPECT_LT(notice->rect.x1, 400) << "in the side panel, left of the set-up column";

  // The card is painted in the accent notice's fill, inside its 10-point margin.
  const marrowvane_test::Png png(shot);
  ASSERT_FALSE(png.rgba.empty());
  const std::array<uint8_t, 3> accent_fill{221, 226, 245};
  EXPECT_EQ(png.at(int(notice->rect.x0) + 5, int(notice->rect.cy())), accent_fill);
}

// A computer that asked to pair, let in here, while its own person is still to confirm the
// words: its card says that this computer waits for them, with the words, and offers no Pair.
TEST_F(FrameOnXvfb, AComputerLetInShowsThatItWaitsForTheWordsThere) {
  marrowvane_test::ScriptedCore core;
  auto view = three_computers();
  mc::rows::Row attic;
  attic.id = "a1";
  attic.name = "Attic";
  attic.named = true;
  attic.nearby = true;
  attic.pending = mc::rows::Pending::Confirming;
  attic.words = "amber basin cobalt dune";
  view.rows.push_back(attic);
  view.status.confirming["a1"] = {mc::net::Asker{"Attic", {}, std::nullopt}, 1};
  EXPECT_GT(drawn_rect(view, "Waiting for Attic to confirm the words", "label").width(), 0);
  core.show(view);
  core.serve(dir / "core.sock");
  auto e = env();
  e.push_back({"MARROWVANE_TAB", "layout"});
  Program window(dir / "config", dir / "window.out", {"--connect", (dir / "core.sock").string()}, e);
  const Shot shot = picture(core, window);
  ASSERT_EQ(shot.width, 1000u) << window.out();
  EXPECT_TRUE(marrowvane_test::locate(drawn, {"Waiting for Attic to confirm the words", "label", {}}));
  EXPECT_TRUE(shot.save_png(screenshot_dir() / "frame-pairing-wait-dark.png"));
  core.stop();
}

}  // namespace
