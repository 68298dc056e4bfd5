// The log cut with redaction of a report, against a plain split into lines and copy of the same
// 4 MiB log in the same run (goal: at least 50 MB/s), and a whole report holding two full logs
// (goal: under a second).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/report/archive.h"
#include "core/report/cut.h"
#include "core/report/redact.h"

namespace {

namespace report = marrowvane_core::report;

// Lines like the program's own: levels mixed, peer ids, addresses, paths, URLs and the
// multi-line records of failures.
std::string realistic_log(size_t bytes) {
  std::mt19937 rng(7);
  const std::string peer(64, 'c');
  const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "DEBUG", "TRACE", "WARN", "ERROR"};
  const char* bodies[] = {
      "connected to Attic ({}) over a direct path, rtt 3 ms",
      "path to {} changed: 192.168.1.20:49152 -> 203.0.113.7:49152",
      "relay https://relay.example.net/ws?token=abc connected",
      "saved /home/anna/.cache/marrowvane/history.json",
      "clipboard history: Attic: some copied words here (12 bytes) -- kept",
      "declining holiday.jpg (3 MB) from Attic",
      "link test to {}: rtt 12.3 ms (jitter 1.0), down 85 Mbit/s",
      "could not reach 2001:db8:85a3::8a2e:370:7334: timed out\n  caused by: no route\n  at step 3",
  };
  std::string out;
  out.reserve(bytes + 256);
  uint64_t second = 0;
  while (out.size() < bytes) {
    std::string body = bodies[rng() % 8];
    if (auto at = body.find("{}"); at != std::string::npos) body.replace(at, 2, peer);
    out += "[2026-03-03T14:05:" + std::to_string(10 + second++ % 50) + ".123Z " + levels[rng() % 8] +
           " marrowvane::runtime] " + body + "\n";
  }
  return out;
}

const std::string& log4() {
  static const std::string log = realistic_log(report::kLogTail);
  return log;
}

void BM_CutLogWithRedaction(benchmark::State& state) {
  const std::string& log = log4();
  for (auto _ : state) benchmark::DoNotOptimize(report::cut_log(log, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_CutLogWithRedaction)->Unit(benchmark::kMillisecond);

// The yardstick: the same log split into lines and copied.
void BM_PlainLineSplitAndCopy(benchmark::State& state) {
  const std::string& log = log4();
  for (auto _ : state) {
    std::string out;
    out.reserve(log.size() / 2);
    report::for_each_line(log, [&](std::string_view line) {
      out += line;
      out += '\n';
    });
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_PlainLineSplitAndCopy)->Unit(benchmark::kMillisecond);

void BM_ReportWithTwoFullLogs(benchmark::State& state) {
  namespace fs = std::filesystem;
  fs::path cache = fs::temp_directory_path() / ("marrowvane-bench-report-" + std::to_string(::getpid()));
  fs::create_directories(cache);
  std::ofstream(cache / "marrowvane.log") << log4();
  std::ofstream(cache / "marrowvane.previous.log") << log4();
  report::Contents contents;
  contents.words = "the pointer stopped at the edge";
  for (auto _ : state) {
    auto bytes = report::build(contents, std::nullopt, cache, 1'772'546'700'000);
    if (!bytes) state.SkipWithError("the report failed");
    benchmark::DoNotOptimize(bytes);
  }
  fs::remove_all(cache);
}
BENCHMARK(BM_ReportWithTwoFullLogs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
