// Frame times of the layout editor, headless (logic, drawing, rendering to draw lists): eight
// computers with sixteen screens while a drag moves a computer every frame, against an empty
// frame of the same window in the same run. Each reports the median and the 99th percentile
// of single frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ipc/view.h"
#include "app/ui/editor/layout_editor.h"
#include "app/ui/headless.h"
#include "app/ui/scripted_input.h"
#include "bench/latency.h"

namespace {

namespace ui = marrowvane::ui;
namespace ipc = marrowvane::ipc;
namespace editor = marrowvane::editor;

ipc::View eight_computers() {
  ipc::View v = ipc::View::start();
  for (int i = 0; i < 8; ++i) {
    marrowvane_core::device::DeviceInfo d;
    d.id = "peer-" + std::to_string(i);
    d.name = "Computer " + std::to_string(i);
    for (int m = 0; m < 2; ++m) {
      marrowvane_core::device::Monitor mon;
      mon.name = "DP-" + std::to_string(m);
      mon.rect = {m * 1920, 0, 1920, 1080};
      d.monitors.push_back(mon);
    }
    if (i == 0) v.engine.local = d;
    else v.engine.peers[d.id] = d;
    v.engine.placed.push_back({d, {(i % 4) * 4000, (i / 4) * 1300}});
  }
  v.cursor = marrowvane_core::geometry::Point{500, 400};
  return v;
}

using marrowvane_bench::timed;

void BM_EmptyFrame(benchmark::State& state) {
  ui::Headless h(1000, 680);
  timed(state, [&] { h.frame([] {}); });
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMicrosecond);

void BM_EditorDragEveryFrame(benchmark::State& state) {
  ui::Headless h(1000, 680);
  const ipc::View v = eight_computers();
  editor::EditorState st;
  editor::PageActions actions;
  size_t sent = 0;
  editor::EditorLink link{[&](ipc::Request) { ++sent; }, nullptr, nullptr};
  auto draw = [&] { editor::layout_editor(actions, st, link, v); };
  h.frame(draw);
  const ui::Item* target = h.trace().find("Computer 5", "computer");
  if (!target) {
    state.SkipWithError("the computer was not drawn");
    return;
  }
  const float x = target->rect.cx(), y = target->rect.cy();
  ui::scripted::pointer_at(x, y);
  h.frame(draw);
  ui::scripted::primary(true);
  h.frame(draw);
  // Past the toolkit's drag threshold before timing, so every timed frame moves a drag.
  ui::scripted::pointer_at(x + 20, y + 10);
  h.frame(draw);
  if (!st.drag) {
    state.SkipWithError("the drag did not start");
    return;
  }
  int step = 0;
  timed(state, [&] {
    // Back and forth, so the drag stays on the canvas however long the run.
    ++step;
    ui::scripted::pointer_at(x + float(step % 40) * 2, y + float(step % 30));
    h.frame(draw);
  });
  if (!st.drag) state.SkipWithError("the drag did not hold");
  ui::scripted::primary(false);
  h.frame(draw);
  benchmark::DoNotOptimize(sent);
}
BENCHMARK(BM_EditorDragEveryFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
