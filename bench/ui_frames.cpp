// Frame times of the main window. Headless: the toolkit's work alone for the computers page
// with 20 computers against an empty frame. On a real window under a private Xvfb (OpenGL on
// the processor): median and 99th percentile of the same two, in the same run, the frames the
// window draws while nothing changes, and the memory held over 10,000 frames.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/app/ui/headless_pages.h"
#include "../tests/app/window/display.h"
#include "bench/latency.h"
#include "app/ipc/view.h"
#include "app/ui/headless.h"
#include "app/ui/look.h"
#include "app/ui/views/app.h"
#include "app/window/gl_window.h"

namespace {

namespace ui = marrowvane::ui;
namespace ipc = marrowvane::ipc;
using Clock = std::chrono::steady_clock;

ipc::View twenty_computers() {
  ipc::View v = ipc::View::start();
  v.status.permissions_ok = true;
  for (int i = 0; i < 20; ++i) {
    marrowvane_core::rows::Row r;
    r.id = "peer-" + std::to_string(i);
    r.name = "Computer " + std::to_string(i);
    r.online = i % 3 != 0;
    r.trust = marrowvane_core::rows::Trust::ByHand;
    r.info = marrowvane_core::device::DeviceInfo{};
    r.info->monitors.resize(i % 3);
    r.os_label = "Linux";
    if (r.online) r.link = marrowvane_core::rows::Link{std::optional<uint32_t>(3 + i), i % 4 != 0, {}, false};
    r.last_seen = 1'700'000'000'000;
    v.rows.push_back(r);
  }
  return v;
}

void BM_HeadlessEmptyFrame(benchmark::State& state) {
  ui::Headless h(1000, 680);
  for (auto _ : state) h.frame([] {});
}
BENCHMARK(BM_HeadlessEmptyFrame)->Unit(benchmark::kMicrosecond);

void BM_HeadlessComputersPage(benchmark::State& state) {
  ui::Headless h(1000, 680);
  ui::App app;
  app.now_ms = 1'700'000'100'000;
  ipc::View v = twenty_computers();
  for (auto _ : state) h.frame([&] { ui::main_view(app, v, marrowvane_test::headless_pages(app, v)); });
}
BENCHMARK(BM_HeadlessComputersPage)->Unit(benchmark::kMicrosecond);

// The two above side by side, in three rounds of 2,000 frames each, so that the load of the
// machine weighs on both alike: the page's median frame over the empty one's, the least and
// the median of the three rounds.
void BM_HeadlessComputersPageToEmpty(benchmark::State& state) {
  ui::Headless h(1000, 680);
  ui::App app;
  app.now_ms = 1'700'000'100'000;
  ipc::View v = twenty_computers();
  constexpr int kFrames = 2000;
  auto median_us = [&](auto&& draw) {
    std::vector<double> us;
    us.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      const auto t0 = Clock::now();
      h.frame(draw);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return marrowvane_bench::figures(std::move(us)).median;
  };
  for (auto _ : state) {
    std::vector<double> ratios;
    double empty_us = 0, page_us = 0;
    for (int round = 0; round < 3; ++round) {
      empty_us = median_us([] {});
      page_us = median_us([&] { ui::main_view(app, v, marrowvane_test::headless_pages(app, v)); });
      ratios.push_back(page_us / empty_us);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["empty_us"] = empty_us;
    state.counters["page_us"] = page_us;
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = ratios[1];
  }
}
BENCHMARK(BM_HeadlessComputersPageToEmpty)->Iterations(1)->Unit(benchmark::kMillisecond);

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

using marrowvane_bench::Figures;
using marrowvane_bench::figures;

// Real window frames: each callback is one whole frame (toolkit, drawing, swap), timed from the
// previous one while the window is kept drawing.
void BM_WindowFrames(benchmark::State& state) {
  marrowvane_test::Display display;
  ::setenv("DISPLAY", display.name().c_str(), 1);
  for (auto _ : state) {
    marrowvane::window::Options options;
    options.title = "Frame benchmark";
    options.width = 1000;
    options.height = 680;
    options.setup = ui::install_look;
    auto opened = marrowvane::window::GlWindow::open(options);
    if (!opened) {
      state.SkipWithError(opened.error().chain().c_str());
      break;
    }
    auto& win = **opened;
    ui::App app;
    app.now_ms = 1'700'000'100'000;
    ipc::View view = twenty_computers();
    constexpr int kWarm = 30, kEach = 400, kRss = 10'000;
    std::vector<double> empty, bare, page;
    long rss_start = 0, rss_end = 0;
    int frame = 0, idle_frames = 0;
    Clock::time_point last = Clock::now(), idle_from{};
    win.set_idle_wait(std::chrono::milliseconds(250));
    win.run([&](marrowvane::window::GlWindow& w) {
      Clock::time_point now = Clock::now();
      double ms = std::chrono::duration<double, std::milli>(now - last).count();
      last = now;
      int i = frame++;
      // Phases: warm-up, empty frames, the bare main window (its full-size background only),
      // computers page, a long run for memory, then idling.
      int empty_end = kWarm + kEach, bare_end = empty_end + kEach, page_end = bare_end + kEach,
          rss_end_at = page_end + kRss;
      bool draw_bare = i >= empty_end && i < bare_end;
      bool draw_page = i >= bare_end;
      if (i > kWarm && i <= empty_end) empty.push_back(ms);
      if (i > empty_end + 1 && i <= bare_end) bare.push_back(ms);
      if (i > bare_end + 1 && i <= page_end) page.push_back(ms);
      if (draw_bare) {
        ui::begin_main_window();
        ui::end_main_window();
      }
      if (i == page_end) rss_start = rss_kib();
      if (i == rss_end_at) {
        rss_end = rss_kib();
        idle_from = now;
      }
      if (draw_page) {
        ui::begin_main_window();
        ui::main_view(app, view, marrowvane_test::headless_pages(app, view));
        ui::end_main_window();
      }
      if (i < rss_end_at) {
        w.keep_drawing(1);
      } else {
        // Nothing changes from here on: count what the window still draws in two seconds.
        if (now - idle_from < std::chrono::seconds(2)) {
          ++idle_frames;
        } else {
          w.close();
        }
      }
    });
    Figures e = figures(empty), b = figures(bare), p = figures(page);
    state.counters["empty_median_ms"] = e.median;
    state.counters["empty_p99_ms"] = e.p99;
    state.counters["bare_window_median_ms"] = b.median;
    state.counters["page_median_ms"] = p.median;
    state.counters["page_p99_ms"] = p.p99;
    state.counters["median_ratio"] = e.median > 0 ? p.median / e.median : 0;
    state.counters["rss_start_MiB"] = rss_start / 1024.0;
    state.counters["rss_after_10k_MiB"] = rss_end / 1024.0;
    state.counters["idle_frames_in_2s"] = idle_frames;
  }
  ::unsetenv("DISPLAY");
}
BENCHMARK(BM_WindowFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
