// The CPU time a transfer costs, charged to the whole process (both ends and every thread of
// theirs), so that a stream and its yardstick are charged alike.
#pragma once

#include <time.h>

#include <cstddef>

#include <benchmark/benchmark.h>

namespace marrowvane_bench {

inline double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reports the process's CPU nanoseconds per byte carried since `cpu_before`.
inline void report_cpu_per_byte(benchmark::State& state, double cpu_before, size_t bytes) {
  if (bytes == 0) return;
  state.counters["cpu_ns_per_byte"] = (process_cpu_seconds() - cpu_before) * 1e9 / static_cast<double>(bytes);
}

}  // namespace marrowvane_bench
