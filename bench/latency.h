// Latency figures of a benchmark that times single events: how many were lost, and the median,
// 99th percentile and maximum of the others in milliseconds, as the benchmark's counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace marrowvane_bench {

inline void report_latency(benchmark::State& state, std::vector<double>& ms, int lost) {
  state.counters["lost"] = lost;
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}

}  // namespace marrowvane_bench
