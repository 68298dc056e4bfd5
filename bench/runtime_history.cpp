// The usage history at its largest (20 runs, 200 sessions, every kind of use in each): a clone
// as every publish makes, the lines a window shows, and the file written and read, with our
// generic JSON parse and compact write of the same text in the same run as the yardstick. And
// the usage pass that finds nothing changed, which must neither copy nor publish the log.
#include <benchmark/benchmark.h>

#include "app/runtime/history/connection_history.h"
#include "app/runtime/state.h"
#include "core/history.h"
#include "core/json/json.h"

namespace history = marrowvane_core::history;
namespace json = marrowvane_core::json;

namespace {

constexpr uint64_t kNow = 1'773'144'000'000;

history::Log full_log() {
  history::Log log;
  for (uint64_t i = 0; i < history::Log::kRuns; ++i)
    log.runs.push_back(history::Run{kNow - (40 - i) * 3'600'000, "0.1.13", kNow - (39 - i) * 3'600'000,
                                    history::RunEnd::quit});
  for (uint64_t i = 0; i < history::Log::kSessions; ++i) {
    history::Session s;
    s.peer = "k51hx6qk1xq8zg7ncmtb4ws0ds3mjk0xrdvvm5sq1wq2h8x7n6" + std::to_string(i % 8);
    s.name = "Studio computer " + std::to_string(i % 8);
    s.os = "Linux";
    s.app = "0.1.13";
    s.started = kNow - (200 - i) * 600'000;
    s.ended = s.started + 240'000 + i * 1000;
    s.path = {history::PathKind::direct, history::PathKind::relay, true, std::string("relay.example.net"), 2,
              std::array<uint32_t, 2>{3, 7}};
    for (uint8_t k = 0; k <= static_cast<uint8_t>(history::Kind::forward); ++k) {
      history::Use u{static_cast<history::Kind>(k), 60 + i};
      if (k == 2 || k == 3) {
        u.codec = "h264";
        u.size = std::array<uint32_t, 2>{2560, 1440};
      }
      if (k >= 6 && k <= 7) u = {u.kind, 0, std::nullopt, std::nullopt, i + 1, i + 2, 1, 1'000'000 + i, 2'000'000};
      s.used.push_back(u);
    }
    s.ended_as = i % 3 == 0 ? history::Ending::Lost : history::Ending::WeClosed;
    s.reason = "the connection was closed";
    log.sessions.push_back(std::move(s));
  }
  return log;
}

void BM_HistoryClone(benchmark::State& state) {
  const history::Log log = full_log();
  for (auto _ : state) benchmark::DoNotOptimize(log.clone());
}
BENCHMARK(BM_HistoryClone);

void BM_HistoryLines(benchmark::State& state) {
  const history::Log log = full_log();
  for (auto _ : state) benchmark::DoNotOptimize(history::lines(log, std::nullopt, kNow));
}
BENCHMARK(BM_HistoryLines);

void BM_HistoryWriteAndRead(benchmark::State& state) {
  const history::Log log = full_log();
  const size_t bytes = history::Log::serialize(log).size();
  for (auto _ : state) {
    auto text = history::Log::serialize(log);
    auto back = history::Log::deserialize(text);
    if (!back) state.SkipWithError("the log did not read back");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_HistoryWriteAndRead);

void BM_HistoryWrite(benchmark::State& state) {
  const history::Log log = full_log();
  for (auto _ : state) benchmark::DoNotOptimize(history::Log::serialize(log));
}
BENCHMARK(BM_HistoryWrite);

void BM_HistoryRead(benchmark::State& state) {
  const std::string text = history::Log::serialize(full_log());
  for (auto _ : state) benchmark::DoNotOptimize(history::Log::deserialize(text));
}
BENCHMARK(BM_HistoryRead);

void BM_GenericJsonRead(benchmark::State& state) {
  const std::string text = history::Log::serialize(full_log());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
}
BENCHMARK(BM_GenericJsonRead);

// The yardstick: the same text through our generic reader and compact writer.
void BM_GenericJsonReadAndWrite(benchmark::State& state) {
  const std::string text = history::Log::serialize(full_log());
  for (auto _ : state) {
    auto value = json::parse(text);
    if (!value) state.SkipWithError("the text did not parse");
    benchmark::DoNotOptimize(json::to_text(*value));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GenericJsonReadAndWrite);

// A usage pass over eight open sessions whose uses go on unchanged: reported as the number of
// log copies made per pass (the target is 0).
void BM_HistoryIdleUsagePass(benchmark::State& state) {
  auto s = std::make_shared<marrowvane::runtime::SharedState>();
  std::set<std::pair<std::string, history::Kind>> active;
  {
    auto log = s->history.lock();
    *log = full_log();
    for (int i = 0; i < 8; ++i) {
      const history::PeerSeen peer{"peer" + std::to_string(i), "Desk", marrowvane_core::device::Os::Linux, "0.1.13"};
      log->opened(kNow, peer, 5, {});
      active.emplace(peer.id, history::Kind::pointer_out);
      active.emplace(peer.id, history::Kind::watch_in);
    }
  }
  const std::vector<marrowvane::runtime::connection_history::ScreenStream> screens;
  marrowvane::runtime::connection_history::note_usage(*s, active, screens, {});
  const uint64_t copies_before = history::Log{}.clone().copy;
  for (auto _ : state) marrowvane::runtime::connection_history::note_usage(*s, active, screens, {});
  const uint64_t copies = history::Log{}.clone().copy - copies_before - 1;
  state.counters["copies_per_pass"] = static_cast<double>(copies) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HistoryIdleUsagePass);

}  // namespace

BENCHMARK_MAIN();
