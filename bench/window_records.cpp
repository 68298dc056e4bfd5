// Writing a busy core's status and reading it back, against our JSON writer and reader on the
// same document held as a parsed value, in the same run: the typed forms should stay within
// 1.5 times the untyped ones.
#include <benchmark/benchmark.h>

#include "app/ipc/request.h"
#include "app/ipc/sample.h"
#include "app/ipc/status.h"
#include "core/json/json.h"

namespace ipc = marrowvane::ipc;
namespace json = marrowvane_core::json;

namespace {

const ipc::Status& busy() {
  static const ipc::Status s = ipc::sample::busy_status();
  return s;
}

const std::string& busy_text() {
  static const std::string t = ipc::Status::serialize(busy());
  return t;
}

void BM_StatusWriteTyped(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = ipc::Status::serialize(busy());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * busy_text().size()));
}
BENCHMARK(BM_StatusWriteTyped)->Unit(benchmark::kMicrosecond);

void BM_StatusWriteValue(benchmark::State& state) {
  auto value = *json::parse(busy_text());
  for (auto _ : state) {
    std::string text = json::to_text(value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * busy_text().size()));
}
BENCHMARK(BM_StatusWriteValue)->Unit(benchmark::kMicrosecond);

void BM_StatusReadTyped(benchmark::State& state) {
  for (auto _ : state) {
    auto s = ipc::Status::deserialize(busy_text());
    if (!s) state.SkipWithError("the busy status did not read");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * busy_text().size()));
}
BENCHMARK(BM_StatusReadTyped)->Unit(benchmark::kMicrosecond);

void BM_StatusReadValue(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(busy_text());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * busy_text().size()));
}
BENCHMARK(BM_StatusReadValue)->Unit(benchmark::kMicrosecond);

// The request a watch window sends most often.
void BM_RequestRoundTrip(benchmark::State& state) {
  ipc::Request r{ipc::Request::WatchPointer{0.25, 0.75, false}};
  for (auto _ : state) {
    auto back = ipc::Request::deserialize(*ipc::Request::serialize(r));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
