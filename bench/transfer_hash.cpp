// SHA-256 of transferred content: the candidates on one buffer fed in 64 KiB pieces (the
// chunk size), the chosen one behind our own `Sha256`, `hash_file` on a file in the page cache,
// and the writer's write-and-hash of a whole file. Bytes per second are the figures.
//
// The writer works on threads of its own, so the chosen loop, `hash_file` and the writer are each
// timed twice, alike: in real time (".../real_time": how fast a file goes through) and in the
// CPU time of the whole process (".../process_time": what it costs, every thread counted).
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <nettle/sha2.h>
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <variant>
#include <vector>

#include "core/transfer/hash.h"
#include "core/transfer/writer.h"

namespace mt = marrowvane_core::transfer;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBuffer = 64 << 20;
constexpr size_t kPiece = 65'536;

const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kBuffer);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    return d;
  }();
  return data;
}

void BM_Sha256Sodium(benchmark::State& state) {
  const auto& d = buffer();
  for (auto _ : state) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (size_t at = 0; at < d.size(); at += kPiece) crypto_hash_sha256_update(&st, d.data() + at, kPiece);
    unsigned char out[32];
    crypto_hash_sha256_final(&st, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Sha256Sodium)->Unit(benchmark::kMillisecond);

void BM_Sha256Nettle(benchmark::State& state) {
  const auto& d = buffer();
  for (auto _ : state) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    for (size_t at = 0; at < d.size(); at += kPiece) sha256_update(&ctx, kPiece, d.data() + at);
    uint8_t out[32];
    sha256_digest(&ctx, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Sha256Nettle)->Unit(benchmark::kMillisecond);

void BM_Sha256Gnutls(benchmark::State& state) {
  const auto& d = buffer();
  for (auto _ : state) {
    gnutls_hash_hd_t h;
    gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
    for (size_t at = 0; at < d.size(); at += kPiece) gnutls_hash(h, d.data() + at, kPiece);
    uint8_t out[32];
    gnutls_hash_deinit(h, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Sha256Gnutls)->Unit(benchmark::kMillisecond);

// The bare loop the file and writer figures are held against.
void BM_Sha256Chosen(benchmark::State& state) {
  const auto& d = buffer();
  for (auto _ : state) {
    mt::Sha256 h;
    for (size_t at = 0; at < d.size(); at += kPiece) h.update(std::span(d.data() + at, kPiece));
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Sha256Chosen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256Chosen)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

struct TempFile {
  fs::path path = fs::temp_directory_path() / ("mv-bench-hash-" + std::to_string(::getpid()));
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

void BM_HashFile(benchmark::State& state) {
  TempFile file;
  std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(buffer().data()), kBuffer);
  for (auto _ : state) benchmark::DoNotOptimize(mt::hash_file(file.path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBuffer));
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Chunks handed to the writer thread, written and hashed, until its verdict on the whole file.
// The chunks are made before the clock starts, as they arrive made from the network.
void BM_WriterWriteAndHash(benchmark::State& state) {
  TempFile file;
  const auto& d = buffer();
  const auto item = marrowvane_core::protocol::ClipItem(marrowvane_core::protocol::ClipItem::File{"f", d.size(), mt::hash_bytes(d), ""});
  std::mutex mutex;
  std::condition_variable cv;
  int reports = 0;
  bool all_saved = true;
  mt::writer::Writer w([&](mt::writer::Written written) {
    std::lock_guard lock(mutex);
    ++reports;
    all_saved = all_saved && std::holds_alternative<mt::Outcome::Saved>(written.outcome.value);
    cv.notify_all();
  });
  uint64_t key = 0;
  for (auto _ : state) {
    // A partial file starts new and empty: freeing the last round's pages is not the writer's work.
    state.PauseTiming();
    fs::remove(file.path);
    std::ofstream(file.path).close();
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at < d.size(); at += kPiece) chunks.emplace_back(d.begin() + at, d.begin() + at + kPiece);
    state.ResumeTiming();
    w.send(mt::writer::Job::Start{file.path, key});
    for (size_t n = 0; n < chunks.size(); ++n)
      w.send(mt::writer::Job::Chunk{"p", 1, 0, std::move(chunks[n]), key, n * kPiece, {}});
    w.send(mt::writer::Job::Finish{"p", 1, 0, item, key});
    ++key;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return reports == static_cast<int>(key); });
  }
  if (!all_saved) state.SkipWithError("the writer did not save the file whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_WriterWriteAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterWriteAndHash)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
