// Frames of the whole settings page, every section open, on a busy desk (20 computers, 50
// hotkeys, 100 clipboard entries, 20 forwards), beside an empty frame in the same run: drawn
// headless, and in a real window under Xvfb with OpenGL.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "../tests/app/ui/headless_pages.h"
#include "../tests/app/ui/recording_link.h"
#include "../tests/app/window/display.h"
#include "bench/latency.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/window/gl_window.h"

namespace {

namespace ui = marrowvane::ui;
using Clock = std::chrono::steady_clock;

using marrowvane_bench::Figures;
using marrowvane_bench::figures;

struct Desk {
  Desk() {
    link.current = std::make_shared<marrowvane::ipc::View>(marrowvane_test::busy_view());
    app.page = ui::Page::Settings;
    app.now_ms = 1'700'000'200'000;
    app.settings.link = &link;
  }
  marrowvane_test::RecordingLink link;
  ui::App app;
  void draw() {
    const auto& view = *link.view();
    ui::main_view(app, view, marrowvane_test::headless_pages(app, view));
  }
};

// Each iteration times one empty frame and one page frame, so both share the run's conditions.
void BM_HeadlessSettingsPage(benchmark::State& state) {
  ui::Headless h(1000, 760);
  Desk desk;
  for (int i = 0; i < 5; ++i) h.frame([&] { desk.draw(); });
  std::vector<double> empty, page;
  for (auto _ : state) {
    auto t0 = Clock::now();
    h.frame([] {});
    auto t1 = Clock::now();
    h.frame([&] { desk.draw(); });
    auto t2 = Clock::now();
    empty.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    page.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  Figures e = figures(empty), p = figures(page);
  state.counters["empty_median_ms"] = e.median;
  state.counters["page_median_ms"] = p.median;
  state.counters["page_p99_ms"] = p.p99;
  state.counters["page_cpu_median_ms"] = p.median - e.median;
  // What the renderer is handed for the page as it opens.
  state.counters["page_vertices"] = h.vertices();
}
BENCHMARK(BM_HeadlessSettingsPage)->Unit(benchmark::kMillisecond);

// Whole window frames (toolkit, drawing, swap), each timed from the one before while the
// window keeps drawing: empty frames first, then the bare window the page draws in, then the page.
void BM_WindowSettingsPage(benchmark::State& state) {
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  for (auto _ : state) {
    marrowvane::window::Options options;
    options.title = "Settings benchmark";
    options.width = 1000;
    options.height = 760;
    options.setup = ui::install_look;
    auto opened = marrowvane::window::GlWindow::open(options);
    if (!opened) {
      state.SkipWithError(opened.error().chain().c_str());
      break;
    }
    auto& win = **opened;
    Desk desk;
    constexpr int kWarm = 30, kEach = 400;
    std::vector<double> empty, bare, page;
    int frame = 0;
    Clock::time_point last = Clock::now();
    win.run([&](marrowvane::window::GlWindow& w) {
      Clock::time_point now = Clock::now();
      double ms = std::chrono::duration<double, std::milli>(now - last).count();
      last = now;
      const int i = frame++;
      const int empty_end = kWarm + kEach, bare_end = empty_end + kWarm + kEach, page_end = bare_end + kWarm + kEach;
      if (i > kWarm && i <= empty_end) empty.push_back(ms);
      if (i > empty_end + kWarm && i <= bare_end) bare.push_back(ms);
      if (i > bare_end + kWarm && i <= page_end) page.push_back(ms);
      // Between the empty frames and the page: the window the page draws in, with nothing in it.
      if (i >= empty_end) {
        ui::begin_main_window();
        if (i >= bare_end) desk.draw();
        ui::end_main_window();
      }
      if (i < page_end) {
        w.keep_drawing(1);
      } else {
        w.close();
      }
    });
    Figures e = figures(empty), b = figures(bare), p = figures(page);
    state.counters["empty_median_ms"] = e.median;
    state.counters["empty_p99_ms"] = e.p99;
    state.counters["bare_window_median_ms"] = b.median;
    state.counters["page_median_ms"] = p.median;
    state.counters["page_p99_ms"] = p.p99;
    state.counters["median_over_empty_ms"] = p.median - e.median;
  }
  ::unsetenv("DISPLAY");
}
BENCHMARK(BM_WindowSettingsPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
