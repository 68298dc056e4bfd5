// The set-up that the benchmarks of one program share (two computers, X servers), made on first
// use and kept; when it cannot be made, none, with the reason every benchmark then reports.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>
#include <memory>
#include <string>

namespace marrowvane_bench {

// `World` leaves `why` empty when it is ready.
template <class World>
struct WorldOnce {
  std::unique_ptr<World> world;
  std::string why;

  World* get() {
    if (!world && why.empty()) {
      try {
        world = std::make_unique<World>();
        if (!world->why.empty()) why = world->why;
      } catch (const std::exception& e) {
        why = std::string("no X server for the benchmark (Xvfb): ") + e.what();
      }
    }
    return why.empty() ? world.get() : nullptr;
  }
};

// Runs the program's benchmarks, then stops the shared set-up (programs, X servers) before
// the program's statics go.
template <class World>
int run_benchmarks(int argc, char** argv, WorldOnce<World>& once) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  once.world.reset();
  return 0;
}

}  // namespace marrowvane_bench
