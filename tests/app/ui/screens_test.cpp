// The views in a real window under a private Xvfb: each page drawn from a scripted core and
// saved as a PNG under the build folder's screenshots/, pixels probed in solid spots of traced
// rectangles, buttons clicked with real X events; and watched-screen pictures drawn by the
// graphics card and by the processor, which must agree to the byte.
#include <gtest/gtest.h>
#include <imgui.h>


#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "app/scripted_core.h"
#include "support/env_var.h"
#include "app/ui/look.h"
#include "app/ui/headless.h"
#include "app/ui/headless_pages.h"
#include "app/ui/recording_link.h"
#include "app/ui/screen_gl.h"
#include "app/ui/views/pages.h"
#include "app/ui/views/setup.h"
#include "app/ui/desk_view.h"
#include "app/window/display.h"
#include "app/window/png_read.h"
#include "app/window/gl_window.h"
#include "core/identity.h"
#include "core/png.h"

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

// The central page as the window chooses it, drawn headless.
void main_page(App& app, const marrowvane_test::ScriptedCore& core) {
  main_view(app, core.view(), marrowvane_test::headless_pages(app, core.view()));
}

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
  const uint32_t luma_stride = w + pad, chroma_stride = ((w + 1) / 2) * 2 + pad * 2;
  std::vector<uint8_t> luma(size_t(luma_stride) * h), chroma(size_t(chroma_stride) * ((h + 1) / 2));
  for (auto& b : luma) b = uint8_t(rng());
  for (auto& b : chroma) b = uint8_t(rng());
  return Picture::strided(w, h, std::move(luma), luma_stride, std::move(chroma), chroma_stride);
}

// The same random samples as `test_picture` with its chroma pairs parted into Cb and Cr planes
// of their own, as a decoder leaves them, padded by `pad` bytes a row.
Picture split_picture(uint32_t w, uint32_t h, uint32_t pad, uint32_t seed) {
  const Picture paired = test_picture(w, h, pad, seed);
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2, stride = cw + pad;
  struct Own {
    std::vector<uint8_t> luma, cb, cr;
  };
  auto own = std::make_shared<Own>();
  own->luma.assign(paired.luma.begin(), paired.luma.end());
  own->cb.resize(size_t(stride) * ch);
  own->cr.resize(size_t(stride) * ch);
  for (uint32_t y = 0; y < ch; ++y)
    for (uint32_t x = 0; x < cw; ++x) {
      own->cb[y * stride + x] = paired.chroma[y * paired.chroma_stride + 2 * x];
      own->cr[y * stride + x] = paired.chroma[y * paired.chroma_stride + 2 * x + 1];
    }
  const std::span<const uint8_t> luma = own->luma, cb = own->cb, cr = own->cr;
  return Picture::lent_split(w, h, luma, paired.luma_stride, cb, stride, cr, stride, std::move(own));
}

// How many of the picture's pixels, drawn at its own size with its top left corner at (x, y) of
// the screenshot, differ from the processor's conversion.
size_t mismatches(const Png& png, float x, float y, const Picture& p) {
  auto want = p.rgba();
  EXPECT_TRUE(want);
  if (!want) return size_t(p.width) * p.height;
  size_t differ = 0;
  for (uint32_t yy = 0; yy < p.height; ++yy)
    for (uint32_t xx = 0; xx < p.width; ++xx) {
      const uint8_t* c = want->data() + (size_t(yy) * p.width + xx) * 4;
      differ += pixel(png, x + xx, y + yy) != Rgba{c[0], c[1], c[2], 255};
    }
  return differ;
}

// Draws `frames` frames over the whole window, each painted by `paint` (given the frame's
// index), and saves the one before the last.
void draw_frames(GlWindow& win, int frames, const fs::path& shot, const std::function<void(int)>& paint) {
  int frame = 0;
  win.run([&](GlWindow& w) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pictures", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    paint(frame);
    ImGui::End();
    if (frame == frames - 2) w.capture_next_frame(shot);
    if (++frame >= frames) w.close();
    w.keep_drawing(1);
  });
}

// Draws every picture at its own size, one next to the other, for a few frames; the last is
// saved; each picture's pixels must equal the processor's conversion.
// Each picture has a ScreenGl of its own, as each watched stream does.
void expect_pictures_drawn(GlWindow& win, const std::vector<screen_gl::ScreenGl*>& gls,
                           const std::vector<std::shared_ptr<const Picture>>& pics, const fs::path& shot, int frames) {
  draw_frames(win, frames, shot, [&](int) {
    float x = 10;
    for (size_t i = 0; i < pics.size(); ++i) {
      const auto& p = pics[i];
      screen_gl::paint_picture(*gls[i], p, 1, Rect{x, 10, x + p->width, 10.0f + p->height});
      x += p->width + 10;
    }
  });
  ASSERT_TRUE(win.last_capture() && *win.last_capture());
  Png png(shot);
  ASSERT_FALSE(png.rgba.empty());
  float x = 10;
  for (const auto& p : pics) {
    EXPECT_EQ(mismatches(png, x, 10, *p), 0u) << p->width << "x" << p->height;
    x += p->width + 10;
  }
}

TEST_F(UnderXvfb, PicturesOnTheCardEqualTheProcessorAndUploadOnce) {
  auto win = open("Pictures", 320, 200);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl, gl_odd, gl_split;
  auto grey = std::make_shared<const Picture>(Picture::packed(3, 3, std::vector<uint8_t>(9, 126), std::vector<uint8_t>(8, 128)));
  auto odd = std::make_shared<const Picture>(test_picture(37, 21, 0, 1));
  auto split = std::make_shared<const Picture>(split_picture(35, 19, 7, 5));
  expect_pictures_drawn(*win, {&gl, &gl_odd, &gl_split}, {grey, odd, split}, shots_dir() / "picture-gpu.png", 5);
  EXPECT_FALSE(gl.failed());
  EXPECT_FALSE(gl_odd.failed());
  EXPECT_FALSE(gl_split.failed());
  Png png(shots_dir() / "picture-gpu.png");
  EXPECT_EQ(pixel(png, 11, 11), (Rgba{128, 128, 128, 255}));
  gl.release();
  gl_odd.release();
  gl_split.release();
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

// A stream whose pictures change from paired chroma to Cb and Cr apart, at the same size, is
// drawn in the new form rather than written into the old form's texture.
TEST_F(UnderXvfb, PicturesThatChangeTheirChromaFormAreDrawnInTheNewOne) {
  auto win = open("Pictures changing form", 200, 120);
  ASSERT_TRUE(win);
  screen_gl::ScreenGl gl;
  auto paired = std::make_shared<const Picture>(test_picture(45, 23, 3, 6));
  auto split = std::make_shared<const Picture>(split_picture(45, 23, 5, 7));
  const auto shot = shots_dir() / "picture-gpu-changed-form.png";
  draw_frames(*win, 7, shot, [&](int frame) {
    const bool later = frame >= 3;
    screen_gl::paint_picture(gl, later ? split : paired, later ? 2 : 1, Rect{10, 10, 10 + 45, 10 + 23});
  });
  ASSERT_TRUE(win->last_capture() && *win->last_capture());
  EXPECT_FALSE(gl.failed());
  EXPECT_EQ(gl.counts().uploads, 2u);
  EXPECT_EQ(gl.counts().allocations, 2u);
  EXPECT_EQ(mismatches(Png(shot), 10, 10, *split), 0u);
  gl.release();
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
  draw_frames(*win, 5, shot, [&](int) { screen_gl::paint_picture(gl, halves, 1, Rect{10, 10, 10 + 160, 10 + 80}); });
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
  shorter.luma = shorter.luma.first(shorter.luma.size() - 1);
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
    main_page(app, core);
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

// One view in a window of its own, drawn for a few frames; the third from last is saved.
// `during` runs each frame after the drawing, with the frame's number and what it drew.
Trace shoot(const marrowvane_test::Display& display, const std::string& title, const fs::path& shot,
            const std::function<void()>& draw, const std::function<void(int, const Trace&)>& during = {},
            int frames = 6) {
  window::Options o;
  o.title = title;
  o.width = 1000;
  o.height = 680;
  o.resizable = false;
  o.setup = install_look;
  auto opened = GlWindow::open(o);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().chain());
  if (!opened) return {};
  (void)display;
  Trace trace, last;
  int frame = 0;
  (*opened)->run([&](GlWindow& w) {
    trace.clear();
    set_current_trace(&trace);
    begin_main_window();
    draw();
    end_main_window();
    set_current_trace(nullptr);
    last = trace;
    if (during) during(frame, last);
    if (frame == frames - 3) w.capture_next_frame(shot);
    if (++frame >= frames) w.close();
    w.keep_drawing(1);
  });
  EXPECT_TRUE((*opened)->last_capture() && *(*opened)->last_capture()) << title;
  return last;
}

// The small looks a new user noticed, each saved for a person to look at: the map's round trip
// beside its line, the connection history's entries, the set-up's greyed "Continue" saying why
// under the pointer, and the notes' app icons in their own shapes.
TEST_F(UnderXvfb, SmallLooksAreSavedForReview) {
  marrowvane_test::ScriptedCore core;
  ipc::View v = ipc::View::start();
  v.status.permissions_ok = true;
  v.engine.local.id = "me-id";
  v.engine.local.name = "Desk";
  v.engine.known["me-id"] = v.engine.local;
  marrowvane_core::config::Paired beta;
  beta.name = "Beta";
  v.config.paired["peer-b"] = beta;
  v.config.welcome_done = true;
  auto& own = v.status.paths["me-id"];
  own.links.push_back(marrowvane_core::protocol::PathLink{"peer-b", true, 12});
  own.internet_via = "peer-b";
  own.watching = "peer-b";
  own.driving = "peer-b";
  core.show(v);
  App app;
  app.now_ms = 1'800'000'000'000;

  // The map: the label's face and the green line beside it, uncovered.
  app.page = Page::Map;
  const fs::path map_shot = shots_dir() / "look-map-round-trip.png";
  Trace t = shoot(display_, "Look map", map_shot, [&] { main_page(app, core); });
  {
    Png png(map_shot);
    const Item* label = t.find("12 ms", "tag");
    const Item* me = t.find("Desk", "node");
    ASSERT_TRUE(label && me && !png.rgba.empty());
    EXPECT_EQ(pixel(png, label->rect.x0 + 2, label->rect.cy()), palette().surface);
    EXPECT_TRUE(label->rect.x1 < me->rect.cx() || label->rect.x0 > me->rect.cx());
  }

  // The connection history: two computers, one with two connections.
  auto log = std::make_shared<marrowvane_core::history::Log>();
  for (auto [peer, name, back] : {std::tuple{"peer-b", "Beta", 9'000'000}, std::tuple{"peer-b", "Beta", 7'000'000},
                                  std::tuple{"peer-c", "Gamma", 3'600'000}}) {
    marrowvane_core::history::Session s;
    s.peer = peer;
    s.name = name;
    s.os = "Linux";
    s.started = app.now_ms - back;
    s.ended = s.started + 600'000;
    s.ended_as = marrowvane_core::history::Ending::Lost;
    log->sessions.push_back(s);
  }
  core.edit().status.connection_history = ipc::Shared<marrowvane_core::history::Log>(log);
  app.page = Page::Connections;
  const fs::path history_shot = shots_dir() / "look-history-entries.png";
  t = shoot(display_, "Look history", history_shot, [&] { main_page(app, core); });
  {
    std::vector<Item> betas;
    for (const auto& i : t.items())
      if (i.text == "Beta") betas.push_back(i);
    ASSERT_EQ(betas.size(), 2u);
    EXPECT_FLOAT_EQ(betas[1].rect.y0 - betas[0].rect.y0, 56);
  }

  // The set-up's first step with Accessibility needed: the pointer rests on "Continue".
  {
    ipc::View asks = core.view();
    asks.facts.os = marrowvane_core::device::Os::MacOs;
    asks.facts.elevated = false;
    asks.status.capture_running = false;
    core.show(asks);
  }
  app.page = Page::Layout;
  app.wizard = Wizard{};
  app.wizard->step = 0;
  app.wizard->permissions_step = true;
  const fs::path setup_shot = shots_dir() / "look-setup-continue-greyed.png";
  std::string id;
  t = shoot(
      display_, "Look setup", setup_shot, [&] { main_page(app, core); },
      [&](int frame, const Trace& drawn) {
        if (frame != 2) return;
        id = display_.find_window("Look setup");
        const Item* next = drawn.find("Continue", "button");
        if (next) display_.xdotool(fmt::format("mousemove --window {} {} {}", id, int(next->rect.cx()), int(next->rect.cy())));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      },
      60);
  {
    const Item* next = t.find("Continue", "button");
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->enabled);
    EXPECT_EQ(next->hover, "Continue once Accessibility is allowed above");
  }
  app.wizard.reset();

  // Notes from a phone: a wide icon and a tall one, each in its own shape in its square.
  ipc::View noted = core.view();
  auto note = [](std::string key, std::string app_name) {
    ipc::Note n;
    n.from = "phone";
    n.phone = "Pixel";
    n.key = key;
    n.app = std::move(app_name);
    n.title = "Hello";
    n.when_ms = 1'799'999'000'000;
    n.icon = key;
    return n;
  };
  noted.status.notes = {note("wide", "Maps"), note("tall", "Bank")};
  std::map<std::string, std::shared_ptr<const std::string>> icons;
  for (auto [key, w, h] : {std::tuple{"wide", 32u, 16u}, std::tuple{"tall", 10u, 40u}}) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = 230, rgba[i + 1] = 60, rgba[i + 2] = 40;
    auto png = marrowvane_core::png::encode_rgba(rgba, w, h);
    ASSERT_TRUE(png);
    icons[key] = std::make_shared<const std::string>(png->begin(), png->end());
  }
  app.note_icons.bytes = [&](const std::string& key) { return icons.count(key) ? icons[key] : nullptr; };
  // The textures go with the window's GL context.
  app.note_icons.upload = [](const std::string&, const std::vector<uint8_t>& rgba, uint32_t w,
                             uint32_t h) -> std::optional<uintptr_t> {
    auto made = screen_gl::rgba_texture(rgba, w, h);
    if (!made) return std::nullopt;
    return *made;
  };
  const fs::path notes_shot = shots_dir() / "look-note-icons.png";
  t = shoot(display_, "Look notes", notes_shot, [&] {
    ImGui::SetCursorPos(ImVec2(20, 20));
    ImGui::BeginChild("notes", ImVec2(300, 400));
    notes_list(app, noted);
    ImGui::EndChild();
  });
  {
    Png png(notes_shot);
    const Item* wide = t.find("wide", "icon");
    const Item* tall = t.find("tall", "icon");
    ASSERT_TRUE(wide && tall && !png.rgba.empty());
    EXPECT_FLOAT_EQ(wide->rect.height(), 9);
    EXPECT_FLOAT_EQ(tall->rect.width(), 4.5f);
    // The icon's colour inside it; the card's fill just above the wide one, inside its square.
    EXPECT_EQ(pixel(png, wide->rect.cx(), wide->rect.cy()), (Rgba{230, 60, 40, 255}));
    EXPECT_NE(pixel(png, wide->rect.cx(), wide->rect.y0 - 2), (Rgba{230, 60, 40, 255}));
  }
  app.note_icons = {};
}

// A paired Linux computer opening its set-up with another computer connected, its first View
// made before input capture ran: the window drops the step to allow something as soon as
// capture runs and shows trying it; the picture is kept for review.
TEST_F(UnderXvfb, TheSetUpLeavesTheAllowStepOnceCaptureRuns) {
  marrowvane_test::ScriptedCore core;
  ipc::View v = marrowvane_test::desk_view(1920, 0);
  v.status.capture_running = false;
  v.config.paired["b"] = {};
  core.show(v);
  App app;
  app.page = Page::Layout;
  start_setup(app, core.view(), true, "1");
  ASSERT_TRUE(app.wizard);
  bool asked_first = false;
  const fs::path shot = shots_dir() / "setup-capture-started.png";
  Trace t = shoot(
      display_, "Setup capture", shot, [&] { main_page(app, core); },
      [&](int frame, const Trace& drawn) {
        if (frame != 0) return;
        asked_first = drawn.find("Allow Marrowvane on this computer") != nullptr;
        core.edit().status.capture_running = true;
      },
      8);
  EXPECT_TRUE(asked_first);
  EXPECT_FALSE(t.find("Allow Marrowvane on this computer"));
  EXPECT_FALSE(t.find("Where is your other computer?"));
  EXPECT_TRUE(t.find("Beta is to the right of this computer."));
  const Item* map = t.find("", "setup map");
  ASSERT_TRUE(map);
  Png png(shot);
  EXPECT_EQ(pixel(png, map->rect.x0 + 4, map->rect.cy()), palette().inset);
}

// Looks of computers named alike and of the menus over the picture, saved for a person to look
// at: the connection history with this computer's namesake told apart by its key, a card's
// History menu with its ending on one line, and the watch toolbar's mode menu over the bar.
TEST_F(UnderXvfb, NamesakesAndMenusAreSavedForReview) {
  marrowvane_test::ScriptedCore core;
  ipc::View v = ipc::View::start();
  v.status.permissions_ok = true;
  v.config.welcome_done = true;
  v.engine.local.id = "me-id";
  v.engine.local.name = "Desk";
  v.engine.known["me-id"] = v.engine.local;
  marrowvane_core::device::DeviceInfo twin;
  twin.id = "peer-twin";
  twin.name = "Desk";
  twin.mirroring = true;
  twin.extending = true;
  twin.monitors.resize(2);
  twin.monitors[0].rect = {0, 0, 1920, 1080};
  twin.monitors[1].rect = {1920, 0, 1280, 1024};
  v.engine.peers["peer-twin"] = twin;
  v.engine.known["peer-twin"] = twin;
  v.rows = {online_screen_row("peer-twin", "Desk")};
  v.rows[0].info = twin;
  App app;
  app.now_ms = 1'800'000'000'000;
  auto log = std::make_shared<marrowvane_core::history::Log>();
  marrowvane_core::history::Session s;
  s.peer = "peer-twin";
  s.name = "Desk";
  s.os = "Linux";
  s.started = app.now_ms - 600'000;
  for (auto kind : {marrowvane_core::history::Kind::pointer_out, marrowvane_core::history::Kind::pointer_in,
                    marrowvane_core::history::Kind::watch_out, marrowvane_core::history::Kind::watch_in,
                    marrowvane_core::history::Kind::internet_out})
    s.used.push_back({.kind = kind, .secs = 60});
  log->sessions.push_back(s);
  v.status.connection_history = ipc::Shared<marrowvane_core::history::Log>(log);
  core.show(v);
  const std::string twin_named = "Desk \u00b7 key " + std::string(marrowvane_core::identity::short_("peer-twin"));

  app.page = Page::Connections;
  Trace t = shoot(display_, "Look namesakes", shots_dir() / "look-history-namesakes.png", [&] { main_page(app, core); });
  EXPECT_TRUE(t.find(twin_named)) << "the namesake carries its key";

  // The card's History menu, opened with the pointer as a person would.
  app.page = Page::Layout;
  std::string id;
  t = shoot(
      display_, "Look card history", shots_dir() / "look-card-history-menu.png", [&] { main_page(app, core); },
      [&](int frame, const Trace& drawn) {
        if (id.empty()) id = display_.find_window("Look card history");
        const Item* target = frame == 2 ? drawn.find("More") : frame == 8 ? drawn.find("History", "menu") : nullptr;
        if (target)
          display_.xdotool(fmt::format("mousemove --window {} {} {}{}", id, int(target->rect.cx()), int(target->rect.cy()),
                                       frame == 2 ? " click 1" : ""));
        if (target) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      },
      40);
  {
    const Item* ending = nullptr;
    for (const auto& i : t.items())
      if (i.text == "Connected") ending = &i;
    ASSERT_TRUE(ending) << "the History menu opened";
    EXPECT_LT(ending->rect.height(), 20) << "the ending stands on one line";
  }

  // The watch toolbar's mode menu, opened once by the test hook, over the picture.
  marrowvane_test::EnvVar choices("MARROWVANE_CHOICES", "1");
  ipc::Watching watching;
  watching.peer = "peer-twin";
  watching.monitor = 0;
  watching.plan = ipc::MirrorPlan{.width = 64, .height = 36, .fps = 30};
  core.edit().status.watching = watching;
  app.watched = "peer-twin";
  app.watch.frame = {std::make_shared<const Picture>(
                         Picture::packed(64, 36, std::vector<uint8_t>(64 * 36, 126), std::vector<uint8_t>(64 * 18 * 1, 128))),
                     1};
  app.page = Page::Watch;
  t = shoot(display_, "Look watch menu", shots_dir() / "look-watch-mode-menu.png", [&] { main_page(app, core); });
  EXPECT_TRUE(t.find("Picture")) << "the menu is open";
  EXPECT_TRUE(t.find(twin_named, "picture")) << "the watched namesake carries its key";
  if (app.watch.gl) app.watch.gl->release();
}

// The forward editor with its "To" field left empty, showing localhost greyed: "Add port
// forward" takes it as localhost, and the new forward stands above the editor.
TEST_F(UnderXvfb, AnEmptyForwardTargetIsTheLocalhostItShowsAndIsSavedForReview) {
  marrowvane_test::RecordingLink link;
  {
    auto v = std::make_shared<ipc::View>(ipc::View::start());
    v->config.labs = true;
    v->config.welcome_done = true;
    marrowvane_core::device::DeviceInfo studio;
    studio.id = "s1";
    studio.name = "Studio";
    v->engine.known["s1"] = studio;
    v->engine.peers["s1"] = studio;
    v->config.paired["s1"] = {};
    v->status.connected["s1"] = {};
    link.current = v;
  }
  App app;
  app.page = Page::Settings;
  app.settings.link = &link;
  app.settings.forward = {"s1", "2222", "", "22", std::nullopt};
  std::string id;
  bool added = false;
  const fs::path shot = shots_dir() / "look-forward-empty-target.png";
  Trace t = shoot(
      display_, "Look forward", shot,
      [&] {
        auto view = link.view();
        main_view(app, *view, marrowvane_test::headless_pages(app, *view));
      },
      [&](int frame, const Trace& drawn) {
        if (id.empty()) id = display_.find_window("Look forward");
        const Item* to = drawn.find("To", "field");
        // Brought into view once, then "Add port forward" clicked with the field still empty.
        if (frame == 2 && to) app.settings.scroll_to = std::max(0.0f, to->rect.y0 - 300);
        if (frame == 8 && !added) {
          if (const Item* add = drawn.find("Add port forward", "button")) {
            display_.xdotool(fmt::format("mousemove --window {} {} {} click 1", id, int(add->rect.cx()), int(add->rect.cy())));
            added = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
          }
        }
      },
      30);
  EXPECT_FALSE(t.find("No host was given."));
  ASSERT_FALSE(link.current->config.forwards.empty()) << "the forward was added";
  EXPECT_EQ(link.current->config.forwards.back(), (marrowvane_core::config::Forward{2222, "s1", "localhost", 22, true}));
}

}  // namespace
}  // namespace marrowvane::ui
