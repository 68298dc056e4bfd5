// Pointer messages are encoded and decoded many times a second on both ends of a session;
// the device record is larger and travels rarely, but in every handshake.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "core/protocol/message.h"

namespace {

using marrowvane_core::protocol::Message;

// The pointer message for the JSON and compact benchmarks below; each benchmark builds it once,
// outside its timed loop.
Message mouse_move() { return Message::MouseMove{1234.5, 678.25, 4711, 3}; }

Message device_info() {
  using namespace marrowvane_core::device;
  DeviceInfo d;
  d.id = "4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa99";
  d.name = "Studio workstation";
  d.os = Os::Linux;
  d.app_version = "0.1.0";
  d.platform = "Linux 6.1";
  d.mirroring = true;
  d.accepts_input = true;
  d.shape = 7;
  d.keyboard_languages = {"en-US", "de-DE"};
  for (int i = 0; i < 4; ++i) {
    Monitor m;
    m.name = "DP-" + std::to_string(i + 1);
    // The first rect field steps 2560 per monitor, so the four start at 0, 2560, 5120 and 7680.
    m.rect = {i * 2560, 0, 2560, 1440};
    // Only the first monitor is marked primary.
    m.primary = i == 0;
    m.size_mm = std::array<uint16_t, 2>{597, 336};
    m.scale = 1.5f;
    d.monitors.push_back(m);
  }
  return Message(d);
}

void BM_MouseMoveEncodeJson(benchmark::State& state) {
  auto m = mouse_move();
  // DoNotOptimize keeps each encoded result alive, so the compiler cannot drop the call being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(m.encode());
}
BENCHMARK(BM_MouseMoveEncodeJson);

void BM_MouseMoveDecodeJson(benchmark::State& state) {
  // The text is encoded once before the loop, so only the decoding is timed.
  auto text = mouse_move().encode();
  for (auto _ : state) benchmark::DoNotOptimize(Message::decode(text));
}
BENCHMARK(BM_MouseMoveDecodeJson);

// The yardstick: nlohmann-json parsing the same text into its own tree, without checks.
void BM_MouseMoveParseNlohmann(benchmark::State& state) {
  auto text = mouse_move().encode();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_MouseMoveParseNlohmann);

void BM_MouseMoveEncodeCompact(benchmark::State& state) {
  auto m = mouse_move();
  for (auto _ : state) benchmark::DoNotOptimize(m.encode_compact());
}
BENCHMARK(BM_MouseMoveEncodeCompact);

void BM_MouseMoveDecodeCompact(benchmark::State& state) {
  // encode_compact returns a wrapper, which is unwrapped once here. The timed loop then decodes
  // through decode_datagram, the path compact bytes take.
  auto bytes = *mouse_move().encode_compact();
  for (auto _ : state) benchmark::DoNotOptimize(Message::decode_datagram(bytes));
}
BENCHMARK(BM_MouseMoveDecodeCompact);

void BM_DeviceInfoEncode(benchmark::State& state) {
  auto m = device_info();
  for (auto _ : state) benchmark::DoNotOptimize(m.encode());
}
BENCHMARK(BM_DeviceInfoEncode);

void BM_DeviceInfoDecode(benchmark::State& state) {
  auto text = device_info().encode();
  state.SetBytesProcessed(0);
  for (auto _ : state) benchmark::DoNotOptimize(Message::decode(text));
  // Bytes processed is iterations times the text's size, so the report gives decode throughput in
  // bytes per second. The nlohmann yardstick below reports it the same way.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeviceInfoDecode);

void BM_DeviceInfoParseNlohmann(benchmark::State& state) {
  auto text = device_info().encode();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeviceInfoParseNlohmann);

}  // namespace

BENCHMARK_MAIN();
