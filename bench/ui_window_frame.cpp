// The main window's whole frame, headless (logic step, drawing step, render to draw lists):
// the layout page with eight computers and sixteen screens while a drag moves a computer every
// frame, three phone notes with their icons, the map with three flows on a pair and the set-up
// with a pairing ask, against the same window's frame with nothing placed, in the same run. Reports the
// median and the 99th percentile of single frames. The same two on a real window with OpenGL
// (on the X server DISPLAY names, e.g. Xvfb), the pointer moved with the X server's test input,
// each frame drawn to the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core_handle.h"
#include "app/ui/headless.h"
#include "app/ui/scripted_input.h"
#include "app/ui/views/app.h"
#include "app/window/frame.h"
#include "app/window/gl_commands.h"
#include "app/window/gl_window.h"
#include "app/window/launch.h"
#include "bench/latency.h"
#include "core/async/channel.h"
#include "core/png.h"

// Last: Xlib's macros would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace ui = marrowvane::ui;
namespace ipc = marrowvane::ipc;
namespace frame = marrowvane::frame;
using Clock = std::chrono::steady_clock;

struct Still : frame::WindowCommands {
  void bring_to_front() override {}
  void hide() override {}
  void minimise() override {}
  void close() override {}
  bool take_close_request() override { return false; }
  bool visible_on_screen() const override { return true; }
  bool focused() const override { return false; }
  bool full_screen() const override { return false; }
  void set_full_screen(bool) override {}
  std::pair<float, float> pixel_size() const override { return {1000, 680}; }
  std::optional<ipc::ViewMonitor> display() const override { return std::nullopt; }
  void screenshot(std::function<void(uint32_t, uint32_t, std::vector<uint8_t>)>) override {}
  void redraw_within(std::chrono::milliseconds) override {}
  // Counted, so that a note's icon is seen to be decoded and uploaded once, not every frame.
  std::optional<uintptr_t> upload_texture(const std::string&, const std::vector<uint8_t>&, uint32_t,
                                          uint32_t) override {
    return ++uploads;
  }
  size_t uploads = 0;
};

ipc::View desk(int computers) {
  ipc::View v = ipc::View::start();
  v.config.welcome_done = true;
  for (int i = 0; i < computers; ++i) {
    marrowvane_core::device::DeviceInfo d;
    d.id = "peer-" + std::to_string(i);
    d.name = "Computer " + std::to_string(i);
    for (int m = 0; m < 2; ++m) {
      marrowvane_core::device::Monitor mon;
      mon.rect = {m * 1920, 0, 1920, 1080};
      d.monitors.push_back(mon);
    }
    if (i == 0) v.engine.local = d;
    else v.engine.peers[d.id] = d;
    v.engine.placed.push_back({d, {(i % 4) * 4000, (i / 4) * 1300}});
  }
  return v;
}

struct Window {
  explicit Window(int computers) {
    handle->publish_from_core(desk(computers));
    app->core_here = false;
  }
  void frame_once() {
    h.bare_frame([&] { f.step(still, Clock::now(), 1'700'000'000'000); });
    // What the frame sends is dropped, as a core would take it.
    while (queue.second.try_recv()) {
    }
  }
  std::pair<marrowvane_core::async::Sender<ipc::Request>, marrowvane_core::async::Receiver<ipc::Request>> queue =
      marrowvane_core::async::channel<ipc::Request>(SIZE_MAX);
  std::shared_ptr<marrowvane::CoreHandle> handle = marrowvane::CoreHandle::linked(queue.first);
  std::shared_ptr<ui::App> app = std::make_shared<ui::App>();
  frame::Frame f{handle, app, nullptr, Clock::now()};
  Still still;
  ui::Headless h{1000, 680};
};

using marrowvane_bench::timed;

void BM_WholeFrameNothingPlaced(benchmark::State& state) {
  Window w(0);
  w.frame_once();
  timed(state, [&] { w.frame_once(); });
}
BENCHMARK(BM_WholeFrameNothingPlaced)->Unit(benchmark::kMicrosecond);

void BM_WholeFrameEditorDrag(benchmark::State& state) {
  Window w(8);
  w.frame_once();
  w.frame_once();
  const ui::Item* target = w.h.trace().find("Computer 5", "computer");
  if (!target) {
    state.SkipWithError("the computer was not drawn");
    return;
  }
  const float x = target->rect.cx(), y = target->rect.cy();
  ui::scripted::pointer_at(x, y);
  w.frame_once();
  ui::scripted::primary(true);
  w.frame_once();
  ui::scripted::pointer_at(x + 20, y + 10);
  w.frame_once();
  if (!w.app->editor.drag) {
    state.SkipWithError("the drag did not start");
    return;
  }
  int step = 0;
  timed(state, [&] {
    ++step;
    ui::scripted::pointer_at(x + float(step % 40) * 2, y + float(step % 30));
    w.frame_once();
  });
  if (!w.app->editor.drag) state.SkipWithError("the drag did not hold");
  ui::scripted::primary(false);
  w.frame_once();
}
BENCHMARK(BM_WholeFrameEditorDrag)->Unit(benchmark::kMicrosecond);

std::string icon_png(uint32_t side) {
  std::vector<uint8_t> rgba(size_t(side) * side * 4, 180);
  auto png = marrowvane_core::png::encode_rgba(rgba, side, side);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

void BM_WholeFrameThreeNotesWithIcons(benchmark::State& state) {
  Window w(0);
  ipc::View v = desk(0);
  const char* apps[] = {"Mail", "Chat", "Maps"};
  for (int i = 0; i < 3; ++i) {
    ipc::Note n;
    n.from = "phone";
    n.phone = "Pixel";
    n.key = "k" + std::to_string(i);
    n.app = apps[i];
    n.title = "Hello";
    n.when_ms = 1'699'999'000'000 + uint64_t(i) * 1000;
    n.icon = std::string("icon-") + apps[i];
    v.status.notes.push_back(n);
    w.handle->add_icon(*n.icon, std::make_shared<const std::string>(icon_png(32)));
  }
  w.handle->publish_from_core(v);
  w.frame_once();
  w.frame_once();
  if (w.still.uploads != 3) {
    state.SkipWithError("the three icons were not uploaded");
    return;
  }
  timed(state, [&] { w.frame_once(); });
  state.counters["uploads"] = double(w.still.uploads);
  if (w.still.uploads != 3) state.SkipWithError("an icon was uploaded again");
}
BENCHMARK(BM_WholeFrameThreeNotesWithIcons)->Unit(benchmark::kMicrosecond);

void BM_WholeFrameMapThreeFlowsOnAPair(benchmark::State& state) {
  Window w(0);
  ipc::View v = desk(0);
  v.engine.local.id = "me-id";
  v.engine.local.name = "Desk";
  v.engine.known["me-id"] = v.engine.local;
  marrowvane_core::config::Paired paired;
  paired.name = "Beta";
  v.config.paired["peer-b"] = paired;
  auto& own = v.status.paths["me-id"];
  own.links.push_back(marrowvane_core::protocol::PathLink{"peer-b", true, 12});
  own.internet_via = "peer-b";
  own.watching = "peer-b";
  own.driving = "peer-b";
  w.handle->publish_from_core(v);
  w.app->page = ui::Page::Map;
  w.frame_once();
  w.frame_once();
  size_t flows = 0;
  for (const auto& i : w.h.trace().items()) flows += i.kind == "flow";
  if (flows != 3) {
    state.SkipWithError("the three flows were not drawn");
    return;
  }
  timed(state, [&] { w.frame_once(); });
}
BENCHMARK(BM_WholeFrameMapThreeFlowsOnAPair)->Unit(benchmark::kMicrosecond);

void BM_WholeFrameSetUpWithAPairingAsk(benchmark::State& state) {
  Window w(0);
  ipc::View v = desk(0);
  v.config.welcome_done = false;
  marrowvane_core::net::Asker asker;
  asker.name = "Attic";
  v.status.pair_requests["a1"] = {asker, 1};
  w.handle->publish_from_core(v);
  // A first start with the core in this process opens the set-up.
  w.app->core_here = true;
  w.frame_once();
  w.frame_once();
  if (!w.app->wizard || !w.h.trace().find("Attic wants to connect", "notice")) {
    state.SkipWithError("the set-up with the ask was not drawn");
    return;
  }
  timed(state, [&] { w.frame_once(); });
}
BENCHMARK(BM_WholeFrameSetUpWithAPairingAsk)->Unit(benchmark::kMicrosecond);

// The main window on the display, drawing the same frame; the pointer is the X server's.
struct GlDesk {
  explicit GlDesk(int computers) {
    handle->publish_from_core(desk(computers));
    app->core_here = false;
    auto opened = marrowvane::window::GlWindow::open(marrowvane::main_window_options("1000x680", false));
    if (!opened) return;
    win = std::move(*opened);
    commands = std::make_unique<marrowvane::window::GlCommands>(*win);
    x = XOpenDisplay(nullptr);
  }
  ~GlDesk() {
    if (x) XCloseDisplay(x);
  }
  bool ok() const { return win && x; }
  void frame_once() {
    win->poll_and_draw([&](marrowvane::window::GlWindow&) { f.step(*commands, Clock::now(), 1'700'000'000'000); });
    while (queue.second.try_recv()) {
    }
  }
  // Moves the pointer to a point of the window and waits until the server has it.
  void pointer_at(float px, float py) {
    auto [wx, wy] = win->position();
    XTestFakeMotionEvent(x, -1, wx + int(px), wy + int(py), 0);
    XSync(x, False);
  }
  void primary(bool down) {
    XTestFakeButtonEvent(x, 1, down ? True : False, 0);
    XSync(x, False);
  }
  std::pair<marrowvane_core::async::Sender<ipc::Request>, marrowvane_core::async::Receiver<ipc::Request>> queue =
      marrowvane_core::async::channel<ipc::Request>(SIZE_MAX);
  std::shared_ptr<marrowvane::CoreHandle> handle = marrowvane::CoreHandle::linked(queue.first);
  std::shared_ptr<ui::App> app = std::make_shared<ui::App>();
  frame::Frame f{handle, app, nullptr, Clock::now()};
  std::unique_ptr<marrowvane::window::GlWindow> win;
  std::unique_ptr<marrowvane::window::GlCommands> commands;
  Display* x = nullptr;
};

void BM_GlFrameNothingPlaced(benchmark::State& state) {
  GlDesk w(0);
  if (!w.ok()) {
    state.SkipWithError("no display to open a window on");
    return;
  }
  for (int i = 0; i < 5; ++i) w.frame_once();
  timed(state, [&] { w.frame_once(); });
}
BENCHMARK(BM_GlFrameNothingPlaced)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_GlFrameEditorDrag(benchmark::State& state) {
  // Where the headless frame of the same size draws the computer is where the window does.
  Window probe(8);
  probe.frame_once();
  probe.frame_once();
  const ui::Item* target = probe.h.trace().find("Computer 5", "computer");
  if (!target) {
    state.SkipWithError("the computer was not drawn");
    return;
  }
  const float x = target->rect.cx(), y = target->rect.cy();
  GlDesk w(8);
  if (!w.ok()) {
    state.SkipWithError("no display to open a window on");
    return;
  }
  for (int i = 0; i < 5; ++i) w.frame_once();
  w.pointer_at(x, y);
  w.frame_once();
  w.primary(true);
  w.frame_once();
  w.pointer_at(x + 20, y + 10);
  w.frame_once();
  w.frame_once();
  if (!w.app->editor.drag) {
    w.primary(false);
    state.SkipWithError("the drag did not start");
    return;
  }
  int step = 0;
  timed(state, [&] {
    ++step;
    w.pointer_at(x + float(step % 40) * 2, y + float(step % 30));
    w.frame_once();
  });
  const bool held = w.app->editor.drag.has_value();
  w.primary(false);
  w.frame_once();
  if (!held) state.SkipWithError("the drag did not hold");
}
BENCHMARK(BM_GlFrameEditorDrag)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
