// The runtime's status snapshot and status equality on a busy status (20 computers, 50 notes,
// 100 clipboard rows) against writing that status as JSON, and a window's settings change
// with 50 paired computers against one write and read of the same settings, in the same run.
// Targets: snapshot and equality within a quarter of the write; the settings change within
// four times the write and read.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include <filesystem>

#include "app/ipc/sample.h"
#include "app/runtime/settings_change.h"
#include "app/runtime/status_rules.h"
#include "core/identity.h"
#include "platform/memory/memory_platform.h"
#include "tests/support/temp_dir.h"

namespace ipc = marrowvane::ipc;
namespace rt = marrowvane::runtime;
namespace mc = marrowvane_core;

namespace {

// The settings folder of the whole run, removed as the program ends.
const std::filesystem::path& folder() {
  static const marrowvane_test::TempDir dir("marrowvane-bench");
  static const bool pointed = ::setenv("MARROWVANE_CONFIG_DIR", dir.path().c_str(), 1) == 0;
  (void)pointed;
  return dir.path();
}

mc::config::Config busy_config() {
  mc::config::Config c = mc::config::Config::default_();
  for (size_t i = 0; i < 50; ++i) c.paired[ipc::sample::peer_id(i)] = mc::config::Paired{"Computer " + std::to_string(i)};
  return c;
}

rt::State core() {
  folder();
  auto s = std::make_shared<rt::SharedState>();
  s->platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
  auto key = mc::identity::Identity::generate();
  auto [events_tx, events_rx] = mc::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
  s->net = marrowvane_net::Net::new_(key.public_key(), std::nullopt, events_tx);
  auto [tx, rx] = mc::async::channel<rt::RuntimeCommand>(SIZE_MAX);
  s->commands = tx;
  s->local_info = std::make_shared<marrowvane_net::Shared<mc::device::DeviceInfo>>();
  s->paired = std::make_shared<marrowvane_net::Shared<marrowvane_net::PairedMap>>();
  s->blocked = std::make_shared<marrowvane_net::Shared<marrowvane_net::BlockedSet>>();
  s->open_ports = std::make_shared<marrowvane_net::Shared<std::set<uint16_t>>>();
  s->internet_shared = std::make_shared<std::atomic<bool>>(false);
  mc::config::Config c = busy_config();
  c.device_id = s->net->id();
  mc::device::DeviceInfo local;
  local.id = c.device_id;
  local.name = c.device_name;
  *s->pointer.engine.lock() = mc::engine::Engine(local, c.layout, {}, c.engine_settings());
  *s->config.lock() = std::move(c);
  *s->feed.status.lock() = ipc::sample::busy_status();
  return s;
}

void BM_StatusWriteJson(benchmark::State& state) {
  const ipc::Status status = ipc::sample::busy_status();
  for (auto _ : state) {
    std::string text = ipc::Status::serialize(status);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StatusWriteJson)->Unit(benchmark::kMicrosecond);

void BM_StatusSnapshot(benchmark::State& state) {
  auto s = core();
  for (auto _ : state) {
    auto copy = rt::status_snapshot(*s);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_StatusSnapshot)->Unit(benchmark::kMicrosecond);

void BM_StatusEqual(benchmark::State& state) {
  const ipc::Status a = ipc::sample::busy_status();
  const ipc::Status b = a;
  for (auto _ : state) {
    bool same = rt::status_equal(a, b);
    benchmark::DoNotOptimize(same);
  }
}
BENCHMARK(BM_StatusEqual)->Unit(benchmark::kMicrosecond);

void BM_ConfigWriteAndRead(benchmark::State& state) {
  folder();
  mc::config::Config c = busy_config();
  for (auto _ : state) {
    if (!c.save()) state.SkipWithError("could not save");
    auto back = mc::config::Config::load();
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ConfigWriteAndRead)->Unit(benchmark::kMicrosecond);

void BM_SetConfigFromWindow(benchmark::State& state) {
  auto s = core();
  const mc::config::Config base = *s->config.lock();
  bool flip = false;
  for (auto _ : state) {
    mc::config::Config edited = base;
    edited.pointer_speed = (flip = !flip) ? 2.0 : 1.0;
    rt::set_config_from_window(*s, base, std::move(edited));
  }
}
BENCHMARK(BM_SetConfigFromWindow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
