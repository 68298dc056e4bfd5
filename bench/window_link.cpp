// The core-window link: a View built and written as JSON per change notice for a realistic core,
// against writing the same document from a parsed value; and a request's way from a window's
// handle over the local socket to the core, against one socketpair message between two threads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/apply_hook.h"
#include "app/core_handle.h"
#include "app/link/client.h"
#include "app/link/server.h"
#include "app/runtime/state.h"
#include "app/view_build.h"
#include "core/identity.h"
#include "core/json/json.h"
#include "core/log.h"
#include "platform/memory/memory_platform.h"

namespace {

namespace mc = marrowvane_core;
using marrowvane::ipc::Request;
using marrowvane::runtime::SharedState;

// Each device gets one primary 1920x1080 Linux monitor whose left edge is at `x`. `realistic_core`
// passes 0 for every peer, so the row they form comes only from the layout positions.
mc::device::DeviceInfo computer(std::string id, std::string name, int x) {
  mc::device::DeviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.os = mc::device::Os::Linux;
  d.app_version = "0.1.13";
  d.monitors.push_back(mc::device::Monitor{.name = "Display 1", .rect = {x, 0, 1920, 1080}, .primary = true});
  return d;
}

// 10 computers (all known, placed in a row, half of them connected), 10 notes, 50 clipboard
// rows and a running watch.
std::shared_ptr<SharedState> realistic_core() {
  auto s = std::make_shared<SharedState>();
  s->platform = std::make_shared<marrowvane_platform::MemoryPlatform>();
  auto [events_tx, events_rx] = mc::async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
  // A function-local static is initialised only on the first call, so that call's receiver stays
  // alive for the rest of the process.
  static auto keep_events = std::move(events_rx);
  // A fresh identity is made on each call. The net id taken from it becomes the own id used in the
  // config, the layout and the engine.
  auto key = mc::identity::Identity::generate();
  s->net = marrowvane_net::Net::new_(key.public_key(), std::nullopt, events_tx);
  const std::string own = s->net->id();
  s->local_info = std::make_shared<marrowvane_net::Shared<mc::device::DeviceInfo>>(computer(own, "Here", 0));
  s->paired = std::make_shared<marrowvane_net::Shared<marrowvane_net::PairedMap>>();
  s->blocked = std::make_shared<marrowvane_net::Shared<marrowvane_net::BlockedSet>>();
  std::map<std::string, mc::device::DeviceInfo> known;
  // This guard is held until the function returns. The engine and status locks below are taken
  // while it is held, in the order config, engine, status.
  auto config = s->config.lock();
  config->device_id = own;
  config->device_name = "Here";
  config->layout.positions[own] = {0, 0};
  // Peer i sits at x = 1920 * (i + 1), right of the own computer at 0. For example, peer-0 is at
  // 1920 and peer-9 at 19200. Every peer is paired and gets a distinct last-seen time.
  for (int i = 0; i < 10; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    known.emplace(id, computer(id, "Computer " + std::to_string(i), 0));
    config->layout.positions[id] = {1920 * (i + 1), 0};
    (*s->paired->write())[id] = mc::config::Paired{};
    config->last_seen[id] = 1'700'000'000'000 + i;
  }
  *s->pointer.engine.lock() = mc::engine::Engine(computer(own, "Here", 0), config->layout, known, config->engine_settings());
  {
    auto engine = s->pointer.engine.lock();
    // Only peer-0 to peer-4 become engine peers, which is the "half of them connected".
    for (int i = 0; i < 5; ++i) (*engine)->peers.emplace("peer-" + std::to_string(i), known.at("peer-" + std::to_string(i)));
  }
  auto status = s->feed.status.lock();
  // Since i % 10 is i here, each of the ten peers sends exactly one note. Timestamps differ by 1
  // ms.
  for (int i = 0; i < 10; ++i)
    status->notes.push_back({.from = "peer-" + std::to_string(i % 10), .phone = "Phone", .key = "n" + std::to_string(i),
                             .app = "Messages", .title = "A message title", .body = std::string(120, 'b'),
                             .when_ms = 1'700'000'000'000ull + i});
  // Row ids run from 0 to 49, and i % 10 spreads the rows so that each peer appears on five of
  // them.
  for (int i = 0; i < 50; ++i) {
    marrowvane::ipc::ClipEntry row;
    row.id = static_cast<uint64_t>(i);
    row.when_ms = 1'700'000'000'000ull + i;
    row.peer = "peer-" + std::to_string(i % 10);
    row.peer_name = "Computer " + std::to_string(i % 10);
    row.what = "Text";
    row.detail = std::string(60, 'c');
    status->clip_history.push_back(std::move(row));
  }
  status->watching = marrowvane::ipc::Watching{.peer = "peer-1", .monitor = 0};
  return s;
}

void BM_BuildViewAndJson(benchmark::State& state) {
  auto s = realistic_core();
  size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration rebuilds the View from the locked shared state and writes it. `bytes` keeps
    // the size from the last pass for the counter.
    auto view = marrowvane::build_view(*s);
    auto json = marrowvane::ipc::View::serialize(view);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildViewAndJson)->Unit(benchmark::kMicrosecond);

// The yardstick: the same document written by our writer from a value parsed once.
void BM_WriterFromParsedValue(benchmark::State& state) {
  auto s = realistic_core();
  // Building, writing and parsing happen once outside the loop, so the timed loop holds only
  // `to_text`.
  auto parsed = mc::json::parse(marrowvane::ipc::View::serialize(marrowvane::build_view(*s)));
  if (!parsed) {
    state.SkipWithError("the View did not parse");
    return;
  }
  for (auto _ : state) {
    auto json = mc::json::to_text(*parsed);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriterFromParsedValue)->Unit(benchmark::kMicrosecond);

// Serves the core on a socket in a folder of this run's own and connects a window's handle to it;
// none (with the benchmark told why) when either fails.
std::shared_ptr<marrowvane::CoreHandle> serve_and_connect(benchmark::State& state, const std::shared_ptr<SharedState>& s,
                                                          const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto socket = dir / "core.sock";
  // On failure the benchmark is marked skipped and nullptr is returned. Callers return before
  // entering the state loop.
  if (!marrowvane::ipc::serve_core(s, socket)) {
    state.SkipWithError("could not serve");
    return nullptr;
  }
  // The client uses the same platform as the served core.
  auto handle = marrowvane::ipc::run_ipc_client(socket, s->platform);
  if (!handle) {
    state.SkipWithError("could not connect");
    return nullptr;
  }
  return *handle;
}

// From the handle's send to the core's applier, over the real socket and the apply thread.
void BM_RequestLatency(benchmark::State& state) {
  // Logging is turned off so log writes do not land in the measured path.
  mc::log::set_filter("off");
  auto s = realistic_core();
  const auto dir = std::filesystem::temp_directory_path() / ("bench-link-" + std::to_string(::getpid()));
  std::mutex mu;
  std::condition_variable cv;
  uint64_t applied = 0;
  std::chrono::steady_clock::time_point applied_at;
  // Runs on the core's apply thread. It records the time and count under `mu` and wakes the
  // waiting loop. The applier captures locals by reference, so it is cleared before they go away.
  marrowvane::set_request_applier([&](SharedState&, Request) {
    std::lock_guard lock(mu);
    applied_at = std::chrono::steady_clock::now();
    ++applied;
    cv.notify_one();
  });
  auto handle = serve_and_connect(state, s, dir);
  if (!handle) return;
  std::vector<double> micros;
  for (auto _ : state) {
    // The sample is taken from this clock pair, not the benchmark's timer. `sent` precedes the
    // snapshot's lock, so that lock is included in the sample.
    const auto sent = std::chrono::steady_clock::now();
    uint64_t before;
    {
      std::lock_guard lock(mu);
      // Snapshotting the count before sending means the wait ends only once this request, not an
      // earlier one, has been applied.
      before = applied;
    }
    handle->send(Request::GoToPeer{"peer-1"});
    std::unique_lock lock(mu);
    // The predicate covers an apply that finished before the wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return applied > before; });
    micros.push_back(std::chrono::duration<double, std::micro>(applied_at - sent).count());
  }
  std::sort(micros.begin(), micros.end());
  // With the fixed 3000 samples, the median is index 1500 and the 99th percentile is index
  // min(2999, 2970) = 2970.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  marrowvane::set_request_applier(nullptr);
  std::filesystem::remove_all(dir);
}
// A fixed iteration count keeps the percentile indices and the sample vector size the same on
// every run.
BENCHMARK(BM_RequestLatency)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The yardstick: one small message through a socketpair from one thread to another.
void BM_SocketpairMessage(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;
  std::chrono::steady_clock::time_point got_at;
  std::thread reader([&] {
    char buf[64];
    // Each successful read counts as one message. The loop ends when `read` returns 0 after
    // `fds[0]` is closed.
    while (::read(fds[1], buf, sizeof buf) > 0) {
      std::lock_guard lock(mu);
      got_at = std::chrono::steady_clock::now();
      ++got;
      cv.notify_one();
    }
  });
  std::vector<double> micros;
  // 4 + 21 = 25 bytes, which fits in the reader's 64-byte buffer.
  const std::string message = std::string(4, '\0') + "{\"GoToPeer\":\"peer-1\"}";
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard lock(mu);
      before = got;
    }
    // Unlike `BM_RequestLatency`, `sent` is taken after the snapshot lock is released.
    const auto sent = std::chrono::steady_clock::now();
    (void)!::write(fds[0], message.data(), message.size());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got > before; });
    micros.push_back(std::chrono::duration<double, std::micro>(got_at - sent).count());
  }
  ::close(fds[0]);
  // Closing `fds[0]` just above makes the reader's `read` return 0, so its loop ends and join can
  // return.
  reader.join();
  ::close(fds[1]);
  (void)stop;
  std::sort(micros.begin(), micros.end());
  // Same percentile picks as `BM_RequestLatency`, for example indices 1500 and 2970 out of 3000.
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_SocketpairMessage)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A View of about 4 MiB, just under the link's frame limit (long clipboard rows), from a change
// in the core to the window's handle, read as it arrives over the real socket: building, writing,
// reading and parsing.
void BM_BigViewOverLink(benchmark::State& state) {
  mc::log::set_filter("off");
  auto s = realistic_core();
  {
    auto status = s->feed.status.lock();
    // 50 rows of 80 KiB give 4,096,000 bytes of detail, which with the rest of the View comes to
    // about 4 MiB.
    for (auto& row : status->clip_history) row.detail = std::string(80 * 1024, 'd');
  }
  const auto dir = std::filesystem::temp_directory_path() / ("bench-view-" + std::to_string(::getpid()));
  auto handle = serve_and_connect(state, s, dir);
  if (!handle) return;
  std::mutex mu;
  std::condition_variable cv;
  // Notifying under `mu` means a wakeup cannot slip in between the predicate check and the wait.
  handle->set_waker([&] {
    std::lock_guard lock(mu);
    cv.notify_one();
  });
  // A View counts as arrived only when its first note carries this round's title, so a View from
  // an earlier round does not end the wait.
  auto shows = [&](const std::string& title) {
    auto view = handle->view();
    return view && !view->status.notes.empty() && view->status.notes.front().title == title;
  };
  // Measured once before the loop. The title grows a few characters per round, for example "round
  // 9" against "round 1000", which this size ignores.
  size_t bytes = marrowvane::ipc::View::serialize(marrowvane::build_view(*s)).size();
  uint64_t round = 0;
  for (auto _ : state) {
    const std::string title = "round " + std::to_string(++round);
    // The status guard is a temporary that is released at the end of this statement, before
    // `changed` runs.
    s->feed.status.lock()->notes.front().title = title;
    marrowvane::runtime::changed(*s);
    std::unique_lock lock(mu);
    // The wait is capped at ten seconds. On a timeout the run is marked skipped and the loop is
    // left.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return shows(title); })) {
      state.SkipWithError("the View did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["view_bytes"] = static_cast<double>(bytes);
  handle->set_waker(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BigViewOverLink)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: the same number of bytes through a socketpair from one thread to another.
void BM_BigSocketpairCopy(benchmark::State& state) {
  // 4 MiB is 4,194,304 bytes, the same order as the View in `BM_BigViewOverLink`.
  const size_t bytes = 4 * 1024 * 1024;
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t rounds_read = 0;
  std::thread reader([&] {
    std::vector<char> buf(65536);
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // Bytes are counted across reads, and each full block counted is one round. Subtracting
      // keeps any overflow for the next round. With 65536-byte reads, one round takes 64 reads.
      if (got >= bytes) {
        got -= bytes;
        std::lock_guard lock(mu);
        ++rounds_read;
        cv.notify_one();
      }
    }
  });
  const std::string block(bytes, 'd');
  uint64_t rounds = 0;
  for (auto _ : state) {
    size_t off = 0;
    while (off < block.size()) {
      // `write` may take only part of the block, so the loop resumes from `off`.
      ssize_t n = ::write(fds[0], block.data() + off, block.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ++rounds;
    std::unique_lock lock(mu);
    // Waiting until the reader has counted the whole block puts the reading side in each round's
    // time.
    cv.wait(lock, [&] { return rounds_read >= rounds; });
  }
  ::close(fds[0]);
  // Closing `fds[0]` makes the reader's `read` return 0, which ends its loop.
  reader.join();
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BigSocketpairCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Supplies `main`, which runs every benchmark registered above.
BENCHMARK_MAIN();
