// A 64 MiB update archive downloaded over HTTPS from the fake cloud on loopback: the updater's
// download (pieces written to the partial file as they come, the whole kept in memory, the
// SHA-256 checked, the final file written) against plain libcurl fetching the same bytes into
// memory, in the same run. The goal is at least 80 % of the yardstick's rate.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "core/http/http.h"
#include "core/transfer/hash.h"
#include "core/update/download.h"
#include "support/fake_cloud.h"

namespace update = marrowvane_core::update;
using marrowvane_test::FakeCloud;
using marrowvane_test::FakeReply;
using marrowvane_test::FakeRequest;

namespace {

constexpr size_t kArchiveBytes = 64u << 20;

struct World {
  FakeCloud cloud;
  std::string archive;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("marrowvane-bench-update-" + std::to_string(::getpid()));
  World() {
    archive.resize(kArchiveBytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : archive) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // Sent straight from memory: copying 64 MiB per request would weigh on both sides alike
    // and hide the difference between the two clients.
    cloud.intercept = [this](const FakeRequest&) -> std::optional<FakeReply> { return FakeReply::held(archive); };
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  update::Artifact artifact() const {
    return {cloud.base() + "/update.zip", marrowvane_core::transfer::hash_bytes(archive), archive.size()};
  }
};

World& world() {
  static World w;
  return w;
}

void BM_DownloadUpdate(benchmark::State& state) {
  auto& w = world();
  auto client = w.cloud.client(std::chrono::seconds(120));
  const auto artifact = w.artifact();
  for (auto _ : state) {
    auto got = update::download_update_now(*client, artifact, w.dir);
    if (!got) state.SkipWithError(got.error().chain().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_DownloadUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t into_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_CurlIntoMemory(benchmark::State& state) {
  auto& w = world();
  CURL* h = curl_easy_init();
  const auto url = w.cloud.base() + "/update.zip";
  for (auto _ : state) {
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, w.cloud.ca_file().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &into_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(h) != CURLE_OK || body.size() != kArchiveBytes) state.SkipWithError("the fetch failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_CurlIntoMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
