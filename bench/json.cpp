// Reading and writing a 2 KB record-like document with our JSON module, and nlohmann-json
// reading and writing the same document in the same run as the yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace json = marrowvane_core::json;
using marrowvane_core::Status;

namespace {

struct Screen {
  uint32_t id = 0;
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool primary = false;
};

struct Device {
  std::string name;
  std::string platform;
  std::string version;
  std::vector<Screen> monitors;
  std::vector<std::string> capabilities;
  std::vector<std::string> languages;
  std::optional<uint8_t> battery;
  bool notifications = false;
};

// The key strings are checked against the keys write_json below emits for Screen. primary goes
// through field_or rather than field because write_json leaves that key out whenever it is false.
// The chain hands the first failing step's Status to finish(), which returns it.
Status read_json(const json::Value& v, Screen& s) {
  return json::RecordReader(v, "struct Monitor")
      .field("id", s.id)
      .field("name", s.name)
      .field("x", s.x)
      .field("y", s.y)
      .field("width", s.width)
      .field("height", s.height)
      .field("scale", s.scale)
      .field_or("primary", s.primary)
      .finish();
}
// Keys are written in the same order read_json asks for them. primary is written only when true,
// so of the 18 sample monitors only monitor 0 carries the key.
void write_json(json::Writer& w, const Screen& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("name", s.name);
  w.field("x", s.x);
  w.field("y", s.y);
  w.field("width", s.width);
  w.field("height", s.height);
  w.field("scale", s.scale);
  if (s.primary) w.field("primary", s.primary);
  w.end_object();
}
// capabilities, languages and notifications go through field_or. battery is a std::optional handed
// to plain field, so its key must be present even when the optional is empty, and write_json below
// always writes it.
Status read_json(const json::Value& v, Device& d) {
  return json::RecordReader(v, "struct DeviceInfo")
      .field("name", d.name)
      .field("platform", d.platform)
      .field("version", d.version)
      .field("monitors", d.monitors)
      .field_or("capabilities", d.capabilities)
      .field_or("languages", d.languages)
      .field("battery", d.battery)
      .field_or("notifications", d.notifications)
      .finish();
}
// Every member is written, empty vectors and an empty battery included, so the document holds
// every key the reader asks for.
void write_json(json::Writer& w, const Device& d) {
  w.begin_object();
  w.field("name", d.name);
  w.field("platform", d.platform);
  w.field("version", d.version);
  w.field("monitors", d.monitors);
  w.field("capabilities", d.capabilities);
  w.field("languages", d.languages);
  w.field("battery", d.battery);
  w.field("notifications", d.notifications);
  w.end_object();
}

Device sample() {
  // The aggregate follows Device's member order: monitors and capabilities start empty and are
  // filled below, three languages, battery 87 and notifications on.
  Device d{"Studio desk — left", "Linux", "0.1.0", {}, {}, {"en-GB", "de-DE", "fr-FR"}, 87, true};
  // Monitors sit side by side at x = i * 2560 (monitor 3 at 7680), with scale 1.5 + 0.25 * i
  // (monitor 17 at 5.75). Each name holds quotes and a non-ASCII character, so writing and reading
  // must handle escapes and multi-byte UTF-8.
  for (uint32_t i = 0; i < 18; ++i)
    d.monitors.push_back(Screen{i, "Display \"" + std::to_string(i) + "\" ✓", static_cast<int32_t>(i) * 2560, -120,
                                2560, 1440, 1.5 + i * 0.25, i == 0});
  for (const char* c : {"input", "clipboard", "files", "mirror", "extend", "watch", "privacy", "laser", "wake",
                        "notes", "notifications", "windows", "tunnels", "proxy"})
    d.capabilities.emplace_back(c);
  return d;
}

// The text is built once, on the first call, and every benchmark reads it. Both parsers therefore
// get the same bytes, and the byte counts agree across benchmarks.
const std::string& document() {
  static const std::string text = json::to_text(sample());
  return text;
}

// This times only the generic parse into json::Value, with no mapping onto Device. The bytes
// counter records the document's length alongside the rate.
void BM_Ours_Parse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Ours_Parse);

// The parse together with the RecordReader mapping onto Device. Subtracting BM_Ours_Parse leaves
// the reading's own cost.
void BM_Ours_ParseAndRead(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto d = json::from_text<Device>(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Ours_ParseAndRead);

// The rate counts document().size() bytes per iteration, which is the length of to_text(sample()),
// the same call made in the loop.
void BM_Ours_Write(benchmark::State& state) {
  auto d = sample();
  for (auto _ : state) {
    auto text = json::to_text(d);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Ours_Write);

void BM_Nlohmann_Parse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Nlohmann_Parse);

// This dumps the tree nlohmann parsed from our document. Its output can differ in length from
// ours, but the rate counts our document's length, so both writers are credited with the same
// amount of data.
void BM_Nlohmann_Write(benchmark::State& state) {
  auto v = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto text = v.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Nlohmann_Write);

}  // namespace

BENCHMARK_MAIN();
