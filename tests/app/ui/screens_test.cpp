// The views in a real window under a private Xvfb: each page drawn from a scripted core and
// saved as a PNG under the build folder's screenshots/, pixels probed in solid spots of traced
// rectangles, buttons clicked with real X events; and watched-screen pictures drawn by the
// graphics card and by the processor, which must agree to the byte.
#include <gtest/gtest.h>
#include <imgui.h>


#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/scripted_core.h"
#include "app/ui/look.h"
#include "app/ui/headless.h"
#include "app/ui/screen_gl.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/window/display.h"
#include "app/window/png_read.h"
#include "app/window/gl_window.h"

namespace marrowvane::ui {
namespace {

namespace fs = std::filesystem;
using marrowvane::window::GlWindow;
using marrowvane_platform::picture::Picture;

fs::path shots_dir() {
  const char* bin = std::getenv("MARROWVANE_TEST_BIN_DIR");
  fs::path dir = bin ? fs::path(bin) / "screenshots" : fs::temp_directory_path() / "marrowvane-screenshots";
  fs::create_directories(dir);
  return dir;
}

// A pixel of a saved picture as a colour.
Rgba pixel(const marrowvane_test::Png& png, float x, float y) {
  auto c = png.at(int(x), int(y));
  return Rgba{c[0], c[1], c[2], 255};
}

using marrowvane_test::keep_gl_loaded;
using marrowvane_test::Png;

class UnderXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    keep_gl_loaded();
    ::setenv("DISPLAY", display_.name().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }
  std::unique_ptr<GlWindow> open(const char* title, float w, float h) {
    window::Options o;
    o.title = title;
    o.width = w;
    o.height = h;
    o.resizable = false;
    o.setup = install_look;
    auto opened = GlWindow::open(o);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().chain());
    return opened ? std::move(*opened) : nullptr;
  }
  marrowvane_test::Display display_;
};

Picture test_picture(uint32_t w, uint32_t h, uint32_t pad, uint32_t seed) {
  std::mt19937 rng(seed);
  Picture p;
  p.width = w;
  p.height = h;
  p.luma_stride = w + pad;
  p.chroma_stride = ((w + 1) / 2) * 2 + pad * 2;
  p.luma.resize(size_t(p.luma_stride) * h);
  p.chroma.resize(size_t(p.chroma_stride) * ((h + 1) / 2));
  for (auto& b : p.luma) b = uint8_t(rng());
  for (auto& b : p.chroma) b = uint8_t(rng());
  return p;
}

// Draws every picture at its own size, one next to the other, for a few frames; the last is
// saved; each picture's pixels must equal the processor's conversion.
// Each picture has a ScreenGl of its own, as each watched stream does.
void expect_pictures_drawn(GlWindow& win, const std::vector<screen_gl::ScreenGl*>& gls,
                           const std::vector<std::shared_ptr<const Picture>>& pics, const fs::path& shot, int frames) {
  int frame = 0;
  win.run([&](GlWindow& w) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pictures", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    float x = 10;
    for (size_t i = 0; i < pics.size(); ++i) {
      const auto& p = pics[i];
      screen_gl::paint_picture(*gls[i], p, 1, Rect{x, 10, x + p->width, 10.0f + p->height});
      x += p->width + 10;
    }
    ImGui::End();
    if (frame == frames - 2) w.capture_next_frame(shot);
    if (++frame >= frames) w.close();
    w.keep_drawing(1);
  });
  ASSERT_TRUE(win.last_capture() && *win.last_capture());
  Png png(shot);
  ASSERT_FALSE(png.rgba.empty());
  float x = 10;
  for (const auto& p : pics) {
    auto want = p->rgba();
    ASSERT_TRUE(want);
    size_t mismatches = 0;
    for (uint32_t yy = 0; yy < p->height; ++yy) {
      for (uint32_t xx = 0; xx < p->width; ++xx) {
        Rgba got = pixel(png, x + xx, 10 + yy);
        const uint8_t* c = want->data() + (size_t(yy) * p->width + xx) * 4;
        mismatches += got != Rgba{c[0], c[1], c[2], 255};
      }
    }
    EXPECT_EQ(mismatches, 0u) << p->width << "x" << p->height;
    x += p->width + 10;
  }
}

TEST_F(UnderXvfb, PicturesOnTheCardEqualTheProcessorAndUploadOnce) {
  auto win = open("Pictures", 320, 200);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl, gl_odd;
  auto grey = std::make_shared<const Picture>(Picture::packed(3, 3, std::vector<uint8_t>(9, 126), std::vector<uint8_t>(8, 128)));
  auto odd = std::make_shared<const Picture>(test_picture(37, 21, 0, 1));
  expect_pictures_drawn(*win, {&gl, &gl_odd}, {grey, odd}, shots_dir() / "picture-gpu.png", 5);
  EXPECT_FALSE(gl.failed());
  EXPECT_FALSE(gl_odd.failed());
  Png png(shots_dir() / "picture-gpu.png");
  EXPECT_EQ(pixel(png, 11, 11), (Rgba{128, 128, 128, 255}));
  gl.release();
  gl_odd.release();
  win.reset();
  win = open("Pictures padded", 320, 200);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl single;
  auto padded = std::make_shared<const Picture>(test_picture(50, 31, 13, 2));
  expect_pictures_drawn(*win, {&single}, {padded}, shots_dir() / "picture-gpu-padded.png", 6);
  EXPECT_EQ(single.counts().uploads, 1u);
  EXPECT_EQ(single.counts().allocations, 1u);
  single.release();
}

// A picture drawn larger than itself is scaled with linear filtering: where its black half meets
// its white half, the drawn pixels pass through greys, and away from the edge they keep the
// picture's colours.
TEST_F(UnderXvfb, AScaledPictureIsFilteredLinearly) {
  auto win = open("Pictures scaled", 320, 200);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl;
  std::vector<uint8_t> luma(40 * 20);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 40; ++x) luma[y * 40 + x] = x < 20 ? 16 : 235;
  auto halves = std::make_shared<const Picture>(Picture::packed(40, 20, std::move(luma), std::vector<uint8_t>(40 * 10, 128)));
  const auto shot = shots_dir() / "picture-gpu-scaled.png";
  int frame = 0;
  win->run([&](GlWindow& w) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("scaled", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    screen_gl::paint_picture(gl, halves, 1, Rect{10, 10, 10 + 160, 10 + 80});
    ImGui::End();
    if (frame == 3) w.capture_next_frame(shot);
    if (++frame >= 5) w.close();
    w.keep_drawing(1);
  });
  ASSERT_TRUE(win->last_capture() && *win->last_capture());
  EXPECT_FALSE(gl.failed());
  Png png(shot);
  EXPECT_EQ(pixel(png, 20, 50), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(pixel(png, 160, 50), (Rgba{255, 255, 255, 255}));
  int greys = 0;
  for (int x = 80; x < 100; ++x) {
    const auto c = pixel(png, float(x), 50);
    greys += c.r > 10 && c.r < 245;
  }
  EXPECT_GE(greys, 2) << "the edge between the halves is blended";
  gl.release();
}

TEST_F(UnderXvfb, AFailedCardFallsBackToTheProcessorForGood) {
  auto win = open("Pictures fallback", 320, 200);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl;
  gl.use_fragment("this is not a shader");
  auto odd = std::make_shared<const Picture>(test_picture(41, 17, 5, 3));
  expect_pictures_drawn(*win, {&gl}, {odd}, shots_dir() / "picture-cpu.png", 6);
  EXPECT_TRUE(gl.failed());
  EXPECT_EQ(gl.counts().uploads, 0u);
  EXPECT_EQ(gl.counts().processor_frames, 1u) << "one frame number, converted once";
  gl.release();
}

TEST_F(UnderXvfb, PlanesShorterThanTheSizeAreRefusedNotRead) {
  auto win = open("Pictures short", 200, 120);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl;
  Picture shorter = test_picture(40, 20, 0, 4);
  shorter.luma.resize(shorter.luma.size() - 1);
  auto pic = std::make_shared<const Picture>(shorter);
  int frame = 0;
  win->run([&](GlWindow& w) {
    ImGui::Begin("short", nullptr, ImGuiWindowFlags_NoDecoration);
    screen_gl::paint_picture(gl, pic, 1, Rect{0, 0, 40, 20});
    ImGui::End();
    if (++frame >= 4) w.close();
    w.keep_drawing(1);
  });
  EXPECT_FALSE(gl.failed()) << "a broken picture is not a broken card";
  EXPECT_EQ(gl.counts().uploads, 0u);
  gl.release();
}

marrowvane_core::rows::Row online_screen_row(std::string id, std::string name) {
  marrowvane_core::rows::Row r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.online = true;
  r.trust = marrowvane_core::rows::Trust::ByHand;
  r.info = marrowvane_core::device::DeviceInfo{};
  r.os_label = "Linux";
  r.link = marrowvane_core::rows::Link{std::optional<uint32_t>(4), true, {}, false};
  return r;
}

// One page of the main window, drawn until `done` says so; the trace of the last frame is
// kept for another thread to read.
struct Drawn {
  std::mutex mu;
  Trace last;
  Trace copy() {
    std::lock_guard lock(mu);
    return last;
  }
};

void draw_pages(GlWindow& win, marrowvane_test::ScriptedCore& core, App& app, Drawn& drawn,
                const std::function<bool(GlWindow&, int)>& step) {
  Trace trace;
  int frame = 0;
  win.run([&](GlWindow& w) {
    trace.clear();
    set_current_trace(&trace);
    begin_main_window();
    main_view(app, core.view());
    end_main_window();
    set_current_trace(nullptr);
    send_slots(app, core.sink());
    {
      std::lock_guard lock(drawn.mu);
      drawn.last = trace;
    }
    if (!step(w, frame++)) w.close();
    w.keep_drawing(1);
  });
}

TEST_F(UnderXvfb, PagesShowTheirViewsAndButtonsSendRequests) {
  std::unique_ptr<GlWindow> win;
  std::string id;
  // Each page in a window of its own, since a closed window does not draw again.
  auto fresh = [&](const std::string& title) {
    win.reset();
    win = open(title.c_str(), 1000, 680);
    id = win ? display_.find_window(title) : "";
    return win && !id.empty();
  };
  ASSERT_TRUE(fresh("Marrowvane computers"));
  marrowvane_test::ScriptedCore core;
  ipc::View v = ipc::View::start();
  v.status.permissions_ok = true;
  v.engine.local.id = "me-id";
  v.engine.local.name = "Desk";
  v.engine.known["me-id"] = v.engine.local;
  v.rows = {online_screen_row("peer-b", "Beta"), online_screen_row("peer-c", "Gamma")};
  v.status.crashes_waiting = 1;
  v.status.desk_peers["peer-c"] = ipc::Showing::lock_screen;
  v.rows[1].info->battery = 64;
  v.status.mirroring.push_back(ipc::MirrorEntry{"peer-b", UINT32_MAX, {}});
  marrowvane_core::config::Paired beta;
  beta.name = "Beta";
  v.config.paired["peer-b"] = beta;
  v.status.paths["me-id"].links.push_back(marrowvane_core::protocol::PathLink{"peer-b", true, 4});
  v.status.connected["peer-b"] = marrowvane_core::rows::Link{};
  core.show(v);
  App app;
  app.now_ms = 1'800'000'000'000;
  Drawn drawn;

  // A click from another thread, with real X events, on the item drawn with this text.
  std::atomic<int> clicks{0};
  std::vector<std::thread> clickers;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{clickers};
  auto click = [&](const std::string& text) {
    clickers.emplace_back([&, text, id = id] {
      for (int i = 0; i < 100; ++i) {
        Trace t = drawn.copy();
        if (const Item* item = t.find(text)) {
          display_.xdotool(fmt::format("mousemove --window {} {} {} click 1", id, int(item->rect.cx()), int(item->rect.cy())));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ++clicks;
    });
  };

  // The computers page: notices and the list; "Stop" on the watcher, then "More" and "Ring".
  fs::path computers = shots_dir() / "computers.png";
  int phase = 0;
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(computers);
    if (frame == 5 && phase == 0) {
      phase = 1;
      click("Stop");
    }
    if (phase == 1 && clicks == 1 && !core.requests().empty()) {
      phase = 2;
      click("More");
    }
    if (phase == 2 && clicks == 2 && drawn.copy().find("Ring")) {
      phase = 3;
      click("Ring");
    }
    return !(phase == 3 && core.requests().size() >= 2) && frame < 3000;
  });
  ASSERT_GE(core.requests().size(), 2u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::StopSharing{.peer = "peer-b", .monitor = 4294967295u}));
  EXPECT_EQ(core.requests()[1], ipc::Request(ipc::Request::RingPeer{.id = "peer-b", .on = true}));
  {
    Png png(computers);
    ASSERT_FALSE(png.rgba.empty());
    Trace t = drawn.copy();
    const Item* more = t.find("More");
    ASSERT_TRUE(more);
    // The button's face at rest, away from its text.
    EXPECT_EQ(pixel(png, more->rect.x0 + 3, more->rect.cy()), palette().surface);
    // A status line: the card's fill with a faint wash of amber.
    const Item* locked = t.find("Gamma is locked", "line");
    ASSERT_TRUE(locked);
    Rgba wash = pixel(png, locked->rect.x1 - 20, locked->rect.y1 - 3), card = palette().surface,
         amber = palette().warning;
    float a = (is_light() ? 18 : 22) / 255.0f;
    EXPECT_NEAR(wash.r, card.r + (amber.r - card.r) * a, 1.5);
    EXPECT_NEAR(wash.g, card.g + (amber.g - card.g) * a, 1.5);
    EXPECT_NEAR(wash.b, card.b + (amber.b - card.b) * a, 1.5);
    const Item* dot = t.find("", "dot");
    ASSERT_TRUE(dot);
    EXPECT_EQ(pixel(png, dot->rect.cx(), dot->rect.cy()), palette().success);
  }

  // The set-up steps on their last step, with a made-up computer to the right; "Finish".
  core.forget_requests();
  app.welcome = "try";
  start_setup(app, core.view(), true, "try");
  ASSERT_TRUE(app.wizard);
  app.wizard->step = 2;
  ASSERT_TRUE(fresh("Marrowvane setup"));
  fs::path setup_shot = shots_dir() / "setup.png";
  clicks = 0;
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(setup_shot);
    if (frame == 5) click("Finish");
    return core.requests().empty() && frame < 3000;
  });
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::Request::SetConfig>(core.requests()[0].value));
  EXPECT_FALSE(app.wizard);
  {
    Png png(setup_shot);
    Trace t = drawn.copy();
    const Item* map = t.find("", "setup map");
    const Item* studio = t.find("Studio", "neighbour");
    ASSERT_TRUE(map && studio);
    EXPECT_EQ(pixel(png, map->rect.x0 + 4, map->rect.cy()), palette().inset);
    EXPECT_EQ(pixel(png, studio->rect.x0 + 4, studio->rect.y0 + 4), mix(palette().panel, palette().success, 0.16f));
  }

  // The permissions step on a computer that must allow input: the card's button asks the core.
  core.forget_requests();
  const ipc::View before_permissions = core.view();
  {
    ipc::View asks = core.view();
    asks.facts.os = marrowvane_core::device::Os::MacOs;
    asks.facts.elevated = false;
    asks.status.capture_running = false;
    asks.status.screen_capture = ipc::Capture::permission_missing("Screen Recording", "");
    core.show(asks);
  }
  app.wizard = Wizard{};
  app.wizard->step = 0;
  app.wizard->permissions_step = true;
  ASSERT_TRUE(fresh("Marrowvane permissions"));
  fs::path permissions_shot = shots_dir() / "setup-permissions.png";
  clicks = 0;
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(permissions_shot);
    if (frame == 5) click("Open System Settings");
    return core.requests().empty() && frame < 3000;
  });
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::RequestPermissions{}));
  {
    Png png(permissions_shot);
    Trace t = drawn.copy();
    const Item* open = t.find("Open System Settings", "button");
    ASSERT_TRUE(open);
    EXPECT_EQ(pixel(png, open->rect.x0 + 3, open->rect.cy()), palette().accent);
  }
  app.wizard.reset();
  core.show(before_permissions);

  // The map: its background beside the ellipse, and "Test connection" in the panel.
  core.forget_requests();
  app.page = Page::Map;
  ASSERT_TRUE(fresh("Marrowvane map"));
  fs::path map_shot = shots_dir() / "map.png";
  phase = 0;
  clicks = 0;
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(map_shot);
    if (frame == 5) click("Test connection");
    return core.requests().empty() && frame < 3000;
  });
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::TestLink{"peer-b"}));
  {
    Png png(map_shot);
    Trace t = drawn.copy();
    const Item* page = t.find("map", "page");
    const Item* me = t.find("Desk", "node");
    ASSERT_TRUE(page && me);
    EXPECT_EQ(pixel(png, page->rect.x0 + 8, page->rect.cy()), palette().inset);
    EXPECT_EQ(pixel(png, me->rect.x1 - 8, me->rect.cy()), palette().surface);
  }

  // The connection history, then "Clear".
  core.forget_requests();
  auto log = std::make_shared<marrowvane_core::history::Log>();
  marrowvane_core::history::Session s;
  s.peer = "peer-b";
  s.name = "Beta";
  s.started = app.now_ms - 3'600'000;
  s.ended = app.now_ms - 3'000'000;
  s.ended_as = marrowvane_core::history::Ending::Lost;
  log->sessions.push_back(s);
  core.edit().status.connection_history = ipc::Shared<marrowvane_core::history::Log>(log);
  app.page = Page::Connections;
  ASSERT_TRUE(fresh("Marrowvane history"));
  fs::path history_shot = shots_dir() / "history.png";
  clicks = 0;
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(history_shot);
    if (frame == 5) click("Clear");
    return core.requests().empty() && frame < 3000;
  });
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::ClearConnectionHistory{}));
  {
    Png png(history_shot);
    Trace t = drawn.copy();
    const Item* card = t.find("Connection history", "card");
    ASSERT_TRUE(card);
    EXPECT_EQ(pixel(png, card->rect.x1 - 6, card->rect.y1 - 6), palette().surface);
  }

  // The watch page with an NV12 test picture: mid grey everywhere, scaled to the page.
  core.forget_requests();
  ipc::Watching watching;
  watching.peer = "peer-b";
  core.edit().status.watching = watching;
  app.watch.frame = {std::make_shared<const Picture>(
                         Picture::packed(64, 36, std::vector<uint8_t>(64 * 36, 126), std::vector<uint8_t>(64 * 18 * 1, 128))),
                     1};
  app.page = Page::Watch;
  ASSERT_TRUE(fresh("Marrowvane watch"));
  fs::path watch_shot = shots_dir() / "watch.png";
  draw_pages(*win, core, app, drawn, [&](GlWindow& w, int frame) {
    if (frame == 3) w.capture_next_frame(watch_shot);
    if (frame == 5) click("Stop watching");
    return core.requests().empty() && frame < 3000;
  });
  ASSERT_EQ(core.requests().size(), 1u);
  EXPECT_EQ(core.requests()[0], ipc::Request(ipc::Request::StopWatching{}));
  {
    Png png(watch_shot);
    Trace t = drawn.copy();
    const Item* picture = t.find("that computer", "picture");
    ASSERT_TRUE(picture);
    EXPECT_NEAR(picture->rect.width() / picture->rect.height(), 64.0 / 36.0, 0.01);
    EXPECT_EQ(pixel(png, picture->rect.cx(), picture->rect.cy()), (Rgba{128, 128, 128, 255}));
    EXPECT_EQ(pixel(png, picture->rect.x0 + 3, picture->rect.y1 - 3), (Rgba{128, 128, 128, 255}));
  }
  app.watch.gl->release();
}

}  // namespace
}  // namespace marrowvane::ui
