// Input latency on a private Xvfb: injection until another client sees the pointer move, and a
// user's motion until the capture handler has it, beside bare XTest + XQueryPointer in the same
// run. Each reports the median and the 99th percentile of 1,000 events in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/latency.h"
#include "platform/x11/x11_platform.h"
#include "tests/platform/xvfb.h"

namespace {

using namespace marrowvane_platform;
using Clock = std::chrono::steady_clock;
constexpr int kEvents = 1000;

struct World {
  marrowvane_test::Xvfb server{1920, 1080};
  marrowvane_test::Harness watcher{server.display()};
  std::shared_ptr<x11::X11Platform> platform = *x11::X11Platform::open(server.display());
  std::atomic<uint64_t> moves{0};
  // When the handler last saw a move, as steady-clock ticks.
  std::atomic<Clock::rep> moved_at{0};

  World() {
    auto handler = std::make_shared<const std::function<Verdict(const LocalInput&)>>([this](const LocalInput& in) {
      if (std::holds_alternative<LocalInput::Move>(in.value)) {
        moved_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        moves.fetch_add(1, std::memory_order_release);
      }
      return Verdict::Pass;
    });
    (void)platform->start_capture(handler);
    marrowvane_test::eventually([&] { return platform->capture_running(); });
  }
};

std::unique_ptr<World> the_world;

World& world() {
  if (!the_world) the_world = std::make_unique<World>();
  return *the_world;
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Waits until the condition holds; a lost event gives up after a second and is counted.
template <class F>
bool spin_until(F done) {
  auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!done())
    if (Clock::now() > deadline) return false;
  return true;
}

// Waits until the watcher's XQueryPointer shows x.
bool wait_for_x(int x) {
  auto& w = world();
  return spin_until([&] { return w.watcher.pointer().first == x; });
}

// Moves the pointer back and forth with `send` and times each move until the watcher sees it.
template <class Send>
void time_moves(benchmark::State& state, Send send) {
  for (auto _ : state) {
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < kEvents; ++i) {
      int x = 100 + (i % 2) * 700 + i % 97;
      auto t = Clock::now();
      send(x);
      if (wait_for_x(x)) ms.push_back(since(t));
      else ++lost;
    }
    marrowvane_bench::report_latency(state, ms, lost);
  }
}

void BM_BareXTestMotion(benchmark::State& state) {
  Display* dpy = XOpenDisplay(world().server.display().c_str());
  time_moves(state, [&](int x) {
    XTestFakeMotionEvent(dpy, -1, x, 500, CurrentTime);
    XFlush(dpy);
  });
  XCloseDisplay(dpy);
}

void BM_InjectVisible(benchmark::State& state) {
  auto& w = world();
  time_moves(state, [&](int x) { w.platform->inject(Injected::MoveTo{static_cast<double>(x), 500}); });
}

// The handler notes the time it saw the move; the bench thread sleeps between looks rather than
// spinning, since a spinning thread takes a core from the capture thread and the X server on a
// busy machine and the figure would be the scheduler's time slice, not the capture path.
void BM_CaptureToHandler(benchmark::State& state) {
  auto& w = world();
  w.watcher.place_pointer(900, 500);
  for (auto _ : state) {
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < kEvents; ++i) {
      uint64_t before = w.moves.load(std::memory_order_acquire);
      auto t = Clock::now();
      w.watcher.user_move(i % 2 ? 3 : -3, 0);
      auto deadline = Clock::now() + std::chrono::seconds(1);
      while (w.moves.load(std::memory_order_acquire) == before && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (w.moves.load(std::memory_order_acquire) == before) {
        ++lost;
        continue;
      }
      auto seen = Clock::time_point(Clock::duration(w.moved_at.load(std::memory_order_relaxed)));
      ms.push_back(std::chrono::duration<double, std::milli>(seen - t).count());
    }
    marrowvane_bench::report_latency(state, ms, lost);
  }
}

BENCHMARK(BM_BareXTestMotion)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InjectVisible)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureToHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the private X server before leaving.
  the_world.reset();
  return 0;
}
