// Latency figures of benchmarks that time single events or frames: the median and the 99th
// percentile of a run of times, and the benchmark's counters made from them.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace marrowvane_bench {

struct Figures {
  double median = 0, p99 = 0;
};

// The median and 99th percentile of `times` (zero for none).
inline Figures figures(std::vector<double> times) {
  if (times.empty()) return {};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)]};
}

// Times `one` once per benchmark iteration and reports the median and the 99th percentile in
// microseconds.
template <class F>
void timed(benchmark::State& state, F&& one) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    one();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) return;
  const Figures f = figures(std::move(us));
  state.counters["median_us"] = f.median;
  state.counters["p99_us"] = f.p99;
}

// How many events were lost, and the median, 99th percentile and maximum of the others in
// milliseconds.

inline void report_latency(benchmark::State& state, std::vector<double>& ms, int lost) {
  state.counters["lost"] = lost;
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}

}  // namespace marrowvane_bench
