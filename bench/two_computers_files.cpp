// One file sent from Alpha to Bravo through two copies of the program, each in a private network
// namespace joined to the other's by a veth pair and serving its window link: from Alpha's
// window asking for the send until the whole file lies in Bravo's received folder (gathering
// and hashing on Alpha, offer, chunks over QUIC, writing and hashing on Bravo, saving). Beside
// it, in the same run: one bulk QUIC stream of the same size on loopback (the transport's
// yardstick) and over the two namespaces' link (the file's), and the hashing of the file alone.
// A second benchmark cuts the link half-way and times the send until it has carried on and
// landed. Every file that lands is checked against the source's hash. MARROWVANE_BENCH_FILE_MB
// sets the file's size (256 by default). Needs root (network namespaces) and Xvfb.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "app/two_computers.h"
#include "bench/bulk_stream.h"
#include "bench/in_namespace.h"
#include "bench/program_beside.h"
#include "bench/world_once.h"
#include "bench/quic_pair.h"
#include "core/transfer/hash.h"
#include "tests/platform/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marrowvane::ipc::Request;
using marrowvane_test::count_of;
using marrowvane_test::in_namespace;

size_t file_bytes() {
  const char* mb = std::getenv("MARROWVANE_BENCH_FILE_MB");
  const long n = mb ? std::atol(mb) : 0;
  return (n > 0 ? static_cast<size_t>(n) : 256) << 20;
}

struct World {
  marrowvane_test::Xvfb screen_a{640, 480};
  marrowvane_test::Xvfb screen_b{640, 480};
  marrowvane_test::TwoComputers desk{"bf", "10.79.8"};
  std::shared_ptr<marrowvane::CoreHandle> alpha;
  fs::path source;
  std::string hash;
  std::string why;
  int sent = 0;

  World() {
    why = desk.why_not();
    if (!why.empty()) return;
    desk.write_settings(true, 640);
    desk.start(desk.a, {"--serve"}, screen_a.display());
    desk.start(desk.b, {"--serve"}, screen_b.display());
    alpha = marrowvane_test::TwoComputers::window_on(desk.a);
    if (!alpha || !marrowvane_test::eventually(
                      [&] { return alpha->view()->status.connected.count(desk.b.id) == 1; }, 30s)) {
      why = "the two computers did not connect:\n" + desk.outputs();
      return;
    }
    // Content that no block repeats, so a misplaced chunk cannot pass unnoticed.
    source = desk.dir() / "source.bin";
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block((1u << 20) / sizeof(uint64_t));
    for (size_t done = 0; done < file_bytes(); done += 1u << 20) {
      for (auto& word : block) word = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    auto hashed = marrowvane_core::transfer::hash_file(source);
    if (!hashed) why = "could not hash the source: " + hashed.error().message();
    else hash = hashed->hash;
  }

  // A new name for the source on Alpha, and where Bravo saves it.
  struct Send {
    fs::path path, at;
  };
  Send next_send() {
    const fs::path path = desk.dir() / ("file-" + std::to_string(sent++) + ".bin");
    fs::create_hard_link(source, path);
    return {path, desk.b.config / "received" / path.filename()};
  }
  bool landed(const fs::path& at) const {
    std::error_code ec;
    return fs::file_size(at, ec) == file_bytes() && !ec;
  }
  // Whether the saved file is the source, byte for byte; it goes either way.
  bool whole(const fs::path& path, const fs::path& at) const {
    auto got = marrowvane_core::transfer::hash_file(at);
    std::error_code ec;
    fs::remove(at, ec);
    fs::remove(path, ec);
    return got && got->hash == hash;
  }
};

marrowvane_bench::WorldOnce<World> once;

// The two computers, or none with the reason in `once.why`.
World* world() { return once.get(); }

// One bulk stream of the file's size across the pair each round.
void bulk_rounds(benchmark::State& state, Connected& c) {
  auto chunk = std::make_shared<const marrowvane_transport::Bytes>(1u << 20, 0x5a);
  for (auto _ : state)
    if (run(c.io, marrowvane_bench::bulk_across(c.ca, c.cb, file_bytes(), chunk)) != file_bytes())
      state.SkipWithError("short transfer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}

void BM_QuicBulkStream(benchmark::State& state) {
  Connected c;
  bulk_rounds(state, c);
}
BENCHMARK(BM_QuicBulkStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bulk stream between the two computers' namespaces, over the veth pair the file takes:
// loopback's large packets (the stream above) are not to be had there, so this is the file's
// like-for-like yardstick.
void BM_QuicBulkStreamOverTheLink(benchmark::State& state) {
  World* w = world();
  if (!w) return state.SkipWithError(once.why.c_str());
  const auto& net = w->desk.network();
  Connected c(16, 16, [&](marrowvane_transport::QuicConfig config, bool dialler) {
    return dialler ? marrowvane_bench::bind_quic_inside(net.a(), net.address_a(), std::move(config))
                   : marrowvane_bench::bind_quic_inside(net.b(), net.address_b(), std::move(config));
  });
  bulk_rounds(state, c);
}
BENCHMARK(BM_QuicBulkStreamOverTheLink)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HashFileAlone(benchmark::State& state) {
  World* w = world();
  if (!w) return state.SkipWithError(once.why.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(marrowvane_core::transfer::hash_file(w->source));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}
BENCHMARK(BM_HashFileAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Alpha hashes the file before it offers it; "less_hash" is the rate with the time of one hash of
// the file here, taken before each send, left out: the road the bytes take once offered.
void BM_FileAlphaToBravo(benchmark::State& state) {
  World* w = world();
  if (!w) return state.SkipWithError(once.why.c_str());
  double road = 0, hashing = 0;
  for (auto _ : state) {
    const auto send = w->next_send();
    const auto hash_start = Clock::now();
    benchmark::DoNotOptimize(marrowvane_core::transfer::hash_file(w->source));
    const auto start = Clock::now();
    w->alpha->send(Request::SendFiles{.to = w->desk.b.id, .paths = {send.path}});
    if (!marrowvane_test::eventually([&] { return w->landed(send.at); }, 600s))
      return state.SkipWithError(("the file did not land:\n" + w->desk.outputs()).c_str());
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    road += took;
    hashing += std::chrono::duration<double>(start - hash_start).count();
    if (!w->whole(send.path, send.at)) return state.SkipWithError("the file landed changed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
  if (road > hashing)
    state.counters["less_hash"] = benchmark::Counter(static_cast<double>(state.iterations() * file_bytes()) / (road - hashing),
                                                     benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_FileAlphaToBravo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The link goes down once half the file is in Bravo's partial file, until both sides have
// given up their sessions, then comes back: Bravo asks to carry on from where it stopped.
void BM_FileCutHalfWayAlphaToBravo(benchmark::State& state) {
  World* w = world();
  if (!w) return state.SkipWithError(once.why.c_str());
  const fs::path partial = w->desk.b.config / "cache" / "clipboard" / "partial";
  auto arrived = [&] {
    std::error_code ec;
    uintmax_t n = 0;
    for (const auto& f : fs::directory_iterator(partial, ec)) n = std::max(n, fs::file_size(f.path(), ec));
    return n;
  };
  const auto& net = w->desk.network();
  for (auto _ : state) {
    const auto send = w->next_send();
    const size_t cuts_before = count_of(w->desk.outputs(), "disconnected from ");
    const auto start = Clock::now();
    w->alpha->send(Request::SendFiles{.to = w->desk.b.id, .paths = {send.path}});
    if (!marrowvane_test::eventually([&] { return arrived() >= file_bytes() / 2; }, 600s))
      return state.SkipWithError("half the file never arrived");
    in_namespace(net.a(), "link set " + net.link_a() + " down");
    const bool cut = marrowvane_test::eventually(
        [&] { return count_of(w->desk.outputs(), "disconnected from ") >= cuts_before + 2; }, 60s);
    in_namespace(net.a(), "link set " + net.link_a() + " up");
    if (!cut) return state.SkipWithError("the sessions did not end");
    if (!marrowvane_test::eventually([&] { return w->landed(send.at); }, 600s))
      return state.SkipWithError(("the file did not land:\n" + w->desk.outputs()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!w->whole(send.path, send.at)) return state.SkipWithError("the file landed changed");
    // The window link reconnects on its own; the next send waits for the peer to be back.
    marrowvane_test::eventually([&] { return w->alpha->view()->status.connected.count(w->desk.b.id) == 1; }, 60s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}
BENCHMARK(BM_FileCutHalfWayAlphaToBravo)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  marrowvane_bench::use_program_beside();
  return marrowvane_bench::run_benchmarks(argc, argv, once);
}
