// The watched screen and the report in desktop windows of their own beside the main window, on
// a private X server: they appear with their titles, draw what a decoder thread hands over
// (colour pictures and NV12 planes), carry clicks and typing on the picture to the core, and
// closing them stops the watch or drops the report. Screenshots are kept under the build folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/core_handle.h"
#include "app/ui/views/app.h"
#include "app/ui/watch/frame_slot.h"
#include "app/window/display.h"
#include "app/window/frame.h"
#include "app/window/gl_commands.h"
#include "app/window/launch.h"
#include "app/window/png_read.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
namespace mc = marrowvane_core;
using marrowvane::ipc::Request;
using marrowvane::screen_gl::Picture;
using marrowvane::window::GlWindow;

// A sanitized build on a software renderer on a busy machine: first frames can be slow.
constexpr auto kSlow = std::chrono::seconds(60);

fs::path screenshot_dir() {
  const char* bin = std::getenv("MARROWVANE_TEST_BIN_DIR");
  fs::path dir = fs::path(bin ? bin : ".") / "screenshots";
  fs::create_directories(dir);
  return dir;
}

// Asks the window to close as a desktop's close button does (WM_DELETE_WINDOW).
void press_close(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_TRUE(d);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

marrowvane::ipc::View watched_studio() {
  auto v = marrowvane::ipc::View::start();
  v.engine.local.id = "me";
  v.engine.local.name = "Desk";
  mc::device::DeviceInfo studio;
  studio.id = "s1";
  studio.name = "Studio";
  studio.monitors.push_back({});
  studio.monitors.back().rect = {0, 0, 1600, 900};
  v.engine.peers["s1"] = studio;
  v.status.connected["s1"] = {};
  v.status.screen_decode.kind = marrowvane::ipc::Readiness::Kind::Ready;
  marrowvane::ipc::Watching w;
  w.peer = "s1";
  w.monitor = 0;
  w.plan = marrowvane::ipc::MirrorPlan{.width = 1600, .height = 900, .fps = 60};
  v.status.watching = w;
  v.config.welcome_done = true;
  v.config.watch_window = true;
  // The timing line over the picture, from the sender's report and the decoder's times.
  v.config.screen_timings = true;
  v.status.watching->source =
      marrowvane::ipc::SourceTiming{.capture_ms = 4, .send_ms = 1, .bitrate_kbps = 4500, .fps = 60};
  return v;
}

constexpr uint32_t kPw = 160, kPh = 90;
// "Studio — Screen 1 · 1600×900 · 60 fps", matched without its non-ASCII signs.
constexpr const char* kWatchTitle = "Studio .* Screen 1 .* 1600.*900 .* 60 fps";

std::shared_ptr<const Picture> red_rgba() {
  std::vector<uint8_t> px(size_t{kPw} * kPh * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 1] = 40;
    px[i + 2] = 40;
    px[i + 3] = 255;
  }
  return std::make_shared<const Picture>(Picture::from_rgba(kPw, kPh, std::move(px)));
}

// A blue 4:3 picture, for the window of its own to take its shape.
std::shared_ptr<const Picture> blue_4x3() {
  std::vector<uint8_t> px(size_t{120} * 90 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 30;
    px[i + 1] = 60;
    px[i + 2] = 200;
    px[i + 3] = 255;
  }
  return std::make_shared<const Picture>(Picture::from_rgba(120, 90, std::move(px)));
}

std::shared_ptr<const Picture> green_nv12() {
  std::vector<uint8_t> luma(size_t{kPw} * kPh, 140), chroma(size_t{kPw} * kPh / 2);
  for (size_t i = 0; i < chroma.size(); i += 2) {
    chroma[i] = 70;
    chroma[i + 1] = 60;
  }
  return std::make_shared<const Picture>(Picture::packed(kPw, kPh, std::move(luma), std::move(chroma)));
}

bool near(std::array<uint8_t, 3> a, std::array<uint8_t, 3> b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > 3) return false;
  return true;
}

// Whether any pixel of the picture is of the colour.
bool shows_colour(const marrowvane_test::Png& p, std::array<uint8_t, 3> colour) {
  for (size_t i = 0; i + 3 < p.rgba.size(); i += 4)
    if (near({p.rgba[i], p.rgba[i + 1], p.rgba[i + 2]}, colour)) return true;
  return false;
}

TEST(SeparateWindowsUnderXvfb, WatchAndReportOpenDrawTakeInputAndCloseAsAsked) {
  marrowvane_test::keep_gl_loaded();
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);

  auto queue = mc::async::channel<Request>(SIZE_MAX);
  auto handle = marrowvane::CoreHandle::linked(queue.first);
  handle->publish_from_core(watched_studio());
  auto app = std::make_shared<marrowvane::ui::App>();
  app->core_here = false;
  app->watched = "s1";
  app->watch_in_own_window = true;
  app->report = marrowvane::ui::ReportForm{};

  auto opened = GlWindow::open(marrowvane::main_window_options("900x600", false));
  ASSERT_TRUE(opened) << opened.error().chain();
  GlWindow& win = **opened;
  marrowvane::frame::Frame frame(handle, app, nullptr, std::chrono::steady_clock::now());
  marrowvane::window::GlCommands commands(win);

  // The decoder: colour pictures first, NV12 planes once asked; each handed over wakes the window.
  std::atomic<bool> planes{false}, square{false}, stop{false};
  std::thread decoder([&] {
    const auto rgba = red_rgba();
    const auto nv12 = green_nv12();
    const auto blue = blue_4x3();
    while (!stop) {
      marrowvane::ui::watch::DrawTiming timing{std::chrono::steady_clock::now(), 0, 1.5f, 2.5f};
      handle->frame_slot()->hand_over(square ? blue : planes ? nv12 : rgba, timing);
      GlWindow::wake();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });

  // The script plays the user from its own thread; the window's thread runs its jobs.
  std::mutex mu;
  std::vector<Request> got;
  std::deque<std::function<void()>> jobs;
  auto on_window = [&](std::function<void()> job) {
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    GlWindow::wake();
  };
  auto requests = [&] {
    std::lock_guard lock(mu);
    return got;
  };
  auto wait_for = [&](const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + kSlow;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };
  const fs::path shots = screenshot_dir();
  std::atomic<bool> watch_open{true}, report_open{true};
  std::string failure;

  std::thread script([&] {
    auto fail = [&](std::string why) {
      failure = std::move(why);
      on_window([&] { win.close(); });
    };
    const std::string watch_id = display.find_window(kWatchTitle);
    if (watch_id.empty()) return fail("no watch window with its title");
    const std::string report_id = display.find_window("Send a report");
    if (report_id.empty()) return fail("no report window");
    if (display.find_window("Marrowvane").empty()) return fail("no main window");

    // A picture is written on the window's thread while it draws; a job queued there after the
    // file appeared runs once it is whole.
    auto saved = [&](const fs::path& png) {
      if (!wait_for([&] { return fs::exists(png); })) return false;
      std::atomic<bool> written{false};
      on_window([&] { written = true; });
      return wait_for([&] { return bool(written); });
    };
    // Saves a window's next frame again and again until it shows what the step waits for, or
    // the time is up: the last picture is kept either way, for the checks after the run.
    auto shot_until = [&](const fs::path& png, const std::function<void()>& capture,
                          const std::function<bool(const marrowvane_test::Png&)>& shows) {
      const auto deadline = std::chrono::steady_clock::now() + kSlow;
      for (;;) {
        fs::remove(png);
        on_window(capture);
        if (!saved(png)) return false;
        if (shows(marrowvane_test::Png(png)) || std::chrono::steady_clock::now() > deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    auto centre_is = [](std::array<uint8_t, 3> colour) {
      return [colour](const marrowvane_test::Png& p) {
        return !p.rgba.empty() && near(p.at(int(p.image.width) / 2, int(p.image.height) / 2), colour);
      };
    };

    // The colour picture, then the planes, each saved from the watch window once drawn.
    for (const auto& f : {"watch-window-rgba.png", "watch-window-nv12.png", "report-window.png", "watch-page-main.png"})
      fs::remove(shots / f);
    if (!shot_until(shots / "watch-window-rgba.png",
                    [&] { frame.watch_separate()->capture(shots / "watch-window-rgba.png"); }, centre_is({200, 40, 40})))
      return fail("no picture of the watch window");
    planes = true;
    const auto planes_rgba = green_nv12()->rgba();
    if (!planes_rgba) return fail("the planes have no colour picture");
    const std::array<uint8_t, 3> green{(*planes_rgba)[0], (*planes_rgba)[1], (*planes_rgba)[2]};
    if (!shot_until(shots / "watch-window-nv12.png",
                    [&] { frame.watch_separate()->capture(shots / "watch-window-nv12.png"); }, centre_is(green)))
      return fail("no picture of the planes");
    on_window([&] { frame.report_separate()->capture(shots / "report-window.png"); });
    if (!saved(shots / "report-window.png")) return fail("no picture of the report");

    // A click and typing on the picture's centre.
    // With no window manager every window opens at the corner: the watch goes on top.
    display.xdotool("windowraise " + watch_id);
    display.xdotool("windowfocus --sync " + watch_id);
    display.xdotool("mousemove --window " + watch_id + " 480 300");
    const bool pointed = wait_for([&] {
      for (const auto& r : requests())
        if (std::holds_alternative<Request::WatchPointer>(r.value)) return true;
      return false;
    });
    if (!pointed) return fail("the pointer over the picture did not arrive");
    display.xdotool("click 1");
    display.xdotool("type hi");
    const bool typed = wait_for([&] {
      std::string text;
      for (const auto& r : requests())
        if (auto* t = std::get_if<Request::WatchText>(&r.value)) text += t->value;
      return text.find("hi") != std::string::npos;
    });
    if (!typed) return fail("the typing did not arrive");

    // The same watch on the main window's page, saved from there, then apart again.
    on_window([&] {
      app->watch_in_own_window = false;
      app->page = marrowvane::ui::Page::Watch;
    });
    if (!wait_for([&] { return !watch_open; })) return fail("the watch window stayed with the watch on the page");
    if (!shot_until(shots / "watch-page-main.png", [&] { win.capture_next_frame(shots / "watch-page-main.png"); },
                    [&](const marrowvane_test::Png& p) { return shows_colour(p, green); }))
      return fail("no picture of the main window's watch page");
    on_window([&] {
      app->watch_in_own_window = true;
      app->page = marrowvane::ui::Page::Layout;
    });
    if (!wait_for([&] { return bool(watch_open); })) return fail("the watch window did not open again");
    const std::string again = display.find_window(kWatchTitle);
    if (again.empty()) return fail("no watch window the second time");

    // A picture of another shape: the window takes it, keeping its area.
    fs::remove(shots / "watch-window-4x3.png");
    square = true;
    if (!shot_until(shots / "watch-window-4x3.png",
                    [&] { frame.watch_separate()->capture(shots / "watch-window-4x3.png"); },
                    [&](const marrowvane_test::Png& p) {
                      return p.image.width == 831 && p.image.height == 624 && centre_is({30, 60, 200})(p);
                    }))
      return fail("no picture of the resized watch window");

    // Serving as a screen for Studio in full screen: the picture pixel for pixel on black, the
    // hint on how to leave over its lower part.
    fs::remove(shots / "watch-window-serving.png");
    on_window([&] {
      auto v = watched_studio();
      v.status.driver = "s1";
      v.status.watching->extended = true;
      handle->publish_from_core(v);
      frame.watch_separate()->set_full_screen(true);
    });
    if (!shot_until(shots / "watch-window-serving.png",
                    [&] { frame.watch_separate()->capture(shots / "watch-window-serving.png"); },
                    [&](const marrowvane_test::Png& p) {
                      return p.image.width == 1280 && !p.rgba.empty() && near(p.at(697, 442), {30, 60, 200}) &&
                             near(p.at(640, 414), {8, 15, 51});
                    }))
      return fail("no picture of the serving window");
    on_window([&] {
      frame.watch_separate()->set_full_screen(false);
      handle->publish_from_core(watched_studio());
    });

    press_close(display.name(), report_id);
    if (!wait_for([&] { return !report_open; })) return fail("the report window stayed");
    press_close(display.name(), again);
    if (!wait_for([&] { return !watch_open; })) return fail("the watch window stayed");
    on_window([&] { win.close(); });
  });

  win.run([&](GlWindow& w) {
    frame.step(commands, std::chrono::steady_clock::now(), 1'700'000'000'000);
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      while (auto r = queue.second.try_recv()) got.push_back(std::move(*r));
      now.swap(jobs);
    }
    for (auto& job : now) job();
    watch_open = frame.watch_separate() != nullptr;
    report_open = frame.report_separate() != nullptr;
    w.keep_drawing(1);
  });
  stop = true;
  script.join();
  decoder.join();
  ASSERT_TRUE(failure.empty()) << failure;

  // The window of its own tells the core its size; the click and the typing came through the
  // picture, at its centre; closing the watch window stopped the watch.
  const auto all = requests();
  auto count = [&](auto pred) { return std::count_if(all.begin(), all.end(), pred); };
  EXPECT_GT(count([](const Request& r) { return std::holds_alternative<Request::SetViewSize>(r.value); }), 0);
  std::vector<Request::WatchPointer> pointers;
  std::vector<Request::WatchButton> buttons;
  for (const auto& r : all) {
    if (auto* p = std::get_if<Request::WatchPointer>(&r.value)) pointers.push_back(*p);
    if (auto* b = std::get_if<Request::WatchButton>(&r.value)) buttons.push_back(*b);
  }
  ASSERT_FALSE(pointers.empty());
  // The picture of 16:9 fills the 940 × 520 area's height: 924.4 wide from x = 17.8, from y = 10.
  EXPECT_NEAR(pointers.back().fx, (480 - 17.8) / 924.4, 0.01);
  EXPECT_NEAR(pointers.back().fy, (300 - 10) / 520.0, 0.01);
  EXPECT_FALSE(pointers.back().fullscreen);
  ASSERT_GE(buttons.size(), 2u);
  EXPECT_EQ(buttons[0], (Request::WatchButton{mc::keys::MouseButton::Left, true}));
  EXPECT_EQ(buttons[1], (Request::WatchButton{mc::keys::MouseButton::Left, false}));
  EXPECT_EQ(count([](const Request& r) { return std::holds_alternative<Request::StopWatching>(r.value); }), 1);
  EXPECT_FALSE(app->watched);
  EXPECT_FALSE(app->report);

  // The pictures: the colour picture as it came, the planes as the processor converts them.
  marrowvane_test::Png rgba(shots / "watch-window-rgba.png");
  ASSERT_FALSE(rgba.rgba.empty());
  EXPECT_EQ(rgba.image.width, 960u);
  EXPECT_EQ(rgba.image.height, 540u);
  EXPECT_TRUE(near(rgba.at(480, 300), {200, 40, 40}));
  marrowvane_test::Png nv12(shots / "watch-window-nv12.png");
  ASSERT_FALSE(nv12.rgba.empty());
  const auto expected = green_nv12()->rgba();
  ASSERT_TRUE(expected);
  EXPECT_TRUE(near(nv12.at(480, 300), {(*expected)[0], (*expected)[1], (*expected)[2]}))
      << int(nv12.at(480, 300)[0]) << "," << int(nv12.at(480, 300)[1]) << "," << int(nv12.at(480, 300)[2]);
  EXPECT_FALSE(marrowvane_test::Png(shots / "report-window.png").rgba.empty());
  // The timing line's dark box over the picture's top-left corner, left of its text.
  const auto box = rgba.at(24, 30);
  EXPECT_TRUE(near(box, {67, 13, 13})) << int(box[0]) << "," << int(box[1]) << "," << int(box[2]);
  // The 4:3 picture: the window took its shape with the same area, and the picture fills it.
  marrowvane_test::Png square_shot(shots / "watch-window-4x3.png");
  ASSERT_FALSE(square_shot.rgba.empty());
  EXPECT_EQ(square_shot.image.width, 831u);
  EXPECT_EQ(square_shot.image.height, 624u);
  EXPECT_TRUE(near(square_shot.at(415, 312), {30, 60, 200}));
  // Serving on the 1280 × 800 display: the 120 × 90 picture at its centre, black around it within
  // the window's margin, the hint's box (black at alpha 190 over blue) with its bottom 28 points
  // above the picture's.
  marrowvane_test::Png serving(shots / "watch-window-serving.png");
  ASSERT_FALSE(serving.rgba.empty());
  EXPECT_EQ(serving.image.width, 1280u);
  EXPECT_TRUE(near(serving.at(15, 15), {0, 0, 0}));
  EXPECT_TRUE(near(serving.at(440, 400), {0, 0, 0}));
  EXPECT_TRUE(near(serving.at(697, 442), {30, 60, 200}));
  const auto hint_box = serving.at(640, 414);
  EXPECT_TRUE(near(hint_box, {8, 15, 51})) << int(hint_box[0]) << "," << int(hint_box[1]) << "," << int(hint_box[2]);
  // On the main window's page the picture is drawn too, left of centre past the side panel.
  marrowvane_test::Png page(shots / "watch-page-main.png");
  ASSERT_FALSE(page.rgba.empty());
  EXPECT_EQ(page.image.width, 900u);
  EXPECT_TRUE(shows_colour(page, {(*expected)[0], (*expected)[1], (*expected)[2]}));
  ::unsetenv("DISPLAY");
}

}  // namespace
