// Loading and saving the settings file of a well-used desk: 50 paired computers, each with
// its device record and layout position, and 20 hotkeys.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/files.h"
#include "core/json/json.h"

namespace {

namespace fs = std::filesystem;
using namespace marrowvane_core;

config::Config busy_desk() {
  config::Config c = config::Config::default_();
  c.device_id = "self";
  for (int i = 0; i < 50; ++i) {
    // Each id is i*7919+1 written as hexadecimal and zero-padded to 64 characters, so the 50 ids
    // are distinct and full length; for example, i=1 gives 7920, which is 1ef0 padded with 60
    // leading zeros.
    std::string id = fmt::format("{:064x}", i * 7919 + 1);
    // The booleans follow i%3 and i%5, and the timestamps step by one per computer, so the entries
    // are not all alike.
    c.paired[id] = config::Paired{fmt::format("Computer {}", i), std::nullopt, i % 3 == 0, i % 5 == 0,
                                  1'700'000'000'000u + static_cast<uint64_t>(i)};
    device::DeviceInfo d;
    d.id = id;
    d.name = fmt::format("Computer {}", i);
    d.os = i % 2 ? device::Os::MacOs : device::Os::Linux;
    d.app_version = "1.4.2";
    for (int m = 0; m < 2; ++m) {
      device::Monitor mon;
      mon.name = fmt::format("Display {}", m);
      // The two displays sit side by side, each 2560 wide, so display 1 starts at x=2560.
      mon.rect = geometry::RawRect{m * 2560, 0, 2560, 1440};
      mon.primary = m == 0;
      mon.scale = 2.0f;
      d.monitors.push_back(mon);
    }
    c.known_devices[id] = d;
    // 5120 is the width of one computer's two displays, so each computer is placed just right of
    // the one before, and y cycles through four rows of 1440.
    c.layout.positions[id] = layout::RawOffset{i * 5120, (i % 4) * 1440};
    c.last_seen[id] = 1'700'000'100'000u + static_cast<uint64_t>(i);
  }
  for (int i = 0; i < 20; ++i) {
    hotkeys::Hotkey h;
    h.chord = hotkeys::Chord{i % 2 == 0, true, true, false, static_cast<keys::KeyCode>(i)};
    // Odd hotkeys go to the first id in c.paired's iteration order, and even ones move towards the
    // left, so both kinds of action are written.
    h.action = i % 2 ? hotkeys::Action::go_to(c.paired.begin()->first) : hotkeys::Action::towards(hotkeys::Direction::Left);
    c.hotkeys.push_back(h);
  }
  return c;
}

std::string file_text(const config::Config& c) {
  json::Writer w(true);
  config::Config::serialize(w, c);
  return w.take();
}

// A configuration folder of its own for the run.
struct Folder {
  fs::path path;
  // mkdtemp replaces the XXXXXX with a fresh suffix and creates the folder; the environment
  // variable then sends every save and load in the benchmark to it, overwriting any earlier value.
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "mv-bench-config-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    ::setenv("MARROWVANE_CONFIG_DIR", path.c_str(), 1);
  }
  ~Folder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_Serialize(benchmark::State& state) {
  config::Config c = busy_desk();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string t = file_text(c);
    bytes = t.size();
    benchmark::DoNotOptimize(t);
  }
  // bytes holds the size from the last iteration; c never changes, so every iteration yields that
  // same size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Serialize);

void BM_Deserialize(benchmark::State& state) {
  std::string text = file_text(busy_desk());
  for (auto _ : state) {
    auto c = config::Config::deserialize(text);
    if (!c) state.SkipWithError("did not read");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Deserialize);

// The yardstick: a general JSON library parsing the same text into its own tree.
void BM_Deserialize_NlohmannParseOnly(benchmark::State& state) {
  std::string text = file_text(busy_desk());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Deserialize_NlohmannParseOnly);

void BM_Load(benchmark::State& state) {
  Folder folder;
  if (!busy_desk().save()) state.SkipWithError("could not save");
  for (auto _ : state) {
    // The registries are reset before each load, so no load starts with what the previous one left
    // behind.
    config::testing::reset_registries();
    benchmark::DoNotOptimize(config::Config::load());
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

void BM_SaveChanged(benchmark::State& state) {
  Folder folder;
  config::Config c = busy_desk();
  for (auto _ : state) {
    // Bumping this field changes the serialized bytes, so every save has something new to write.
    c.prefs_updated_at++;
    if (!c.save()) state.SkipWithError("could not save");
  }
}
BENCHMARK(BM_SaveChanged)->Unit(benchmark::kMicrosecond);

// A save that would put the same bytes back writes nothing: the counter shows the writes.
void BM_SaveUnchanged(benchmark::State& state) {
  Folder folder;
  config::Config c = busy_desk();
  if (!c.save()) state.SkipWithError("could not save");
  int64_t writes = 0;
  // The hook counts only Create steps and returns false for each step it sees; it is removed after
  // the loop, so later benchmarks run without it.
  files::testing::set_write_fault([&](files::WriteStep s) {
    if (s == files::WriteStep::Create) ++writes;
    return false;
  });
  for (auto _ : state) {
    if (!c.save()) state.SkipWithError("could not save");
  }
  files::testing::set_write_fault(nullptr);
  // writes is the total over all iterations; c has not changed since the save above, so it is
  // expected to stay 0.
  state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_SaveUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
