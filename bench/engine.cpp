// The engine on the input tap's path: ns per pointer move at home, while driving a peer and
// while pushing against an edge, and the allocations each move makes: none, with the effects
// list kept by the caller and cleared between moves as the capture thread does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/clock.h"
#include "core/engine/engine.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace marrowvane_core;
using engine::Engine;
using engine::LocalInput;

device::DeviceInfo computer(std::string id, std::vector<geometry::Rect> screens) {
  device::DeviceInfo d;
  d.id = std::move(id);
  d.name = "Computer " + d.id;
  d.os = device::Os::Linux;
  for (size_t i = 0; i < screens.size(); ++i) {
    device::Monitor m;
    m.name = "screen " + std::to_string(i);
    m.rect = screens[i];
    m.primary = i == 0;
    d.monitors.push_back(m);
  }
  return d;
}

// Short ids by default; real ids are 64 hexadecimal characters, longer than a string holds
// without allocating.
struct Desk {
  clock::ManualClock clock;
  std::string a, b, c;
  Engine engine;
  uint64_t now = 1000;

  explicit Desk(size_t id_length = 1)
      : a(id_length, 'a'),
        b(id_length, 'b'),
        c(id_length, 'c'),
        engine(computer(a, {{0, 0, 2560, 1440}, {2560, 0, 1920, 1080}}),
               layout::Layout{0, {{a, {0, 0}}, {b, {4480, 0}}, {c, {0, 1440}}}}, {}, engine::EngineSettings{}, &clock) {
    engine.on_peer_connected(computer(b, {{0, 0, 1920, 1080}}));
    engine.on_peer_connected(computer(c, {{0, 0, 1920, 1080}, {-1920, 0, 1920, 1080}}));
    engine.on_local_input_at(LocalInput::Move{1000, 500, 0, 0}, now);
  }
};

void count(benchmark::State& state, uint64_t allocations) {
  state.counters["allocs_per_move"] =
      benchmark::Counter(double(allocations) / double(state.iterations() ? state.iterations() : 1));
}

void report(benchmark::State& state, uint64_t allocations) {
  count(state, allocations);
  if (allocations != 0) state.SkipWithError("a pointer move allocated");
}

// One move, with the effects list reused as the capture thread reuses it.
engine::Verdict move(Desk& d, engine::Effects& out, LocalInput::Move m) {
  out.clear();
  return d.engine.on_local_input_at(m, d.now, out);
}

void BM_MoveStaysHome(benchmark::State& state) {
  Desk d;
  engine::Effects out;
  double dx = 1;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    d.now += 1;
    auto r = move(d, out, LocalInput::Move{dx > 0 ? 1001.0 : 1000.0, 500, dx, 0});
    benchmark::DoNotOptimize(r);
    dx = -dx;
  }
  report(state, g_allocations.load() - before);
}
BENCHMARK(BM_MoveStaysHome);

// Driving with ids of the given length; the allocations per move.
uint64_t drive(benchmark::State& state, size_t id_length) {
  Desk d(id_length);
  engine::Effects out;
  d.engine.go_to(d.b, std::nullopt, out);
  move(d, out, LocalInput::Move{1000, 500, 3, 6});
  double dx = 3;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    d.now += 1;
    auto r = move(d, out, LocalInput::Move{1000, 500, dx, 2 * dx});
    benchmark::DoNotOptimize(r);
    dx = -dx;
  }
  return g_allocations.load() - before;
}

void BM_MoveWhileDriving(benchmark::State& state) { report(state, drive(state, 1)); }
BENCHMARK(BM_MoveWhileDriving);

// With ids of real length, which the move's send effect holds in place.
void BM_MoveWhileDrivingRealIds(benchmark::State& state) { report(state, drive(state, 64)); }
BENCHMARK(BM_MoveWhileDrivingRealIds);

// Pushing against an edge with a computer across (resistance keeps it from crossing).
void BM_PushAgainstEdge(benchmark::State& state) {
  Desk d;
  engine::EngineSettings s;
  s.edge_resistance = 1e18;
  d.engine.set_settings(s);
  engine::Effects out;
  ++d.now;
  move(d, out, LocalInput::Move{4479, 500, 0, 0});
  ++d.now;
  move(d, out, LocalInput::Move{4479, 500, 5, 0});
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    ++d.now;
    auto r = move(d, out, LocalInput::Move{4479, 500, 5, 0});
    benchmark::DoNotOptimize(r);
  }
  report(state, g_allocations.load() - before);
}
BENCHMARK(BM_PushAgainstEdge);

}  // namespace

BENCHMARK_MAIN();
