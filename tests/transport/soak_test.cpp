// Not a CI test: a soak run by tests/transport/soak.sh. A select loop gives up a datagram read
// a thousand times a second, on the QUIC endpoint and the in-memory network, while datagrams
// trickle in; the resident memory must stay flat.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

size_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;
}

TEST(Soak, DISABLED_CancelledDatagramReadsHoldNoMemory) {
  const char* env = std::getenv("MARROWVANE_SOAK_SECONDS");
  int seconds = env ? std::atoi(env) : 600;
  // Says so at once when one pass hangs, so the hang can be looked at while it lasts.
  std::atomic<int64_t> pass_started{0};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    bool told = false;
    while (!done) {
      std::this_thread::sleep_for(200ms);
      auto started = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pass_started.load()));
      bool stuck = pass_started.load() && std::chrono::steady_clock::now() - started > 2s;
      if (stuck && !told) std::fprintf(stderr, "a pass has been waiting for over 2 s (pid %d)\n", getpid());
      told = stuck;
    }
  });
  for (Kind kind : {Kind::Quic, Kind::Memory}) {
    auto p = Pair::make(kind);
    std::vector<size_t> samples;
    run([&]() -> asio::awaitable<void> {
      auto c = co_await connect_pair(p);
      CO_ASSERT_OK(c);
      auto ex = co_await asio::this_coro::executor;
      auto start = std::chrono::steady_clock::now();
      auto next_sample = start;
      uint64_t got = 0, passes = 0;
      std::chrono::steady_clock::duration longest{};
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds / 2)) {
        asio::steady_timer t(ex);
        t.expires_after(1ms);
        auto pass_start = std::chrono::steady_clock::now();
        pass_started = pass_start.time_since_epoch().count();
        auto r = co_await (c->b->read_datagram() || t.async_wait(asio::use_awaitable));
        longest = std::max(longest, std::chrono::steady_clock::now() - pass_start);
        if (r.index() == 0) ++got;
        if (++passes % 100 == 0) (void)c->a->send_datagram(bytes_of("tick"));
        if (std::chrono::steady_clock::now() >= next_sample) {
          samples.push_back(resident_kib());
          std::printf("%s %zus rss %zu KiB, %llu passes, %llu datagrams, longest pass %lld ms\n",
                      kind == Kind::Quic ? "quic" : "memory", samples.size() - 1, samples.back(),
                      static_cast<unsigned long long>(passes), static_cast<unsigned long long>(got),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
          std::fflush(stdout);
          next_sample += std::chrono::seconds(1);
        }
      }
    }(), std::chrono::seconds(seconds + 60));
    ASSERT_GT(samples.size(), 20u);
    // After a warm-up, growth stays within a few MiB however long the loop runs.
    size_t warm = samples[samples.size() / 5];
    EXPECT_LT(samples.back(), warm + 8 * 1024) << "resident memory grew from " << warm << " KiB to " << samples.back();
  }
  done = true;
  watchdog.join();
}

}  // namespace
}  // namespace marrowvane_transport::testing
