// The counting pipe counts what passes through its fast paths (buffers handed over whole, bytes
// taken without a wait) as it counts ordinary reads and writes, and gathering what a pipe holds
// stops at its limit, at its end and at a failure.
#include "core/proxy/stats.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/async_run.h"

namespace mp = marrowvane_core::proxy;
namespace mc = marrowvane_core;

namespace {

// A pipe whose arrived bytes are scripted: each entry is what one read_ready gives.
class Scripted final : public mp::Pipe {
 public:
  std::deque<mc::Result<std::optional<mp::PipeBytes>>> ready;
  mp::PipeBytes written;

  asio::awaitable<mc::Result<std::optional<mp::PipeBytes>>> read(size_t) override {
    co_return std::optional<mp::PipeBytes>();
  }
  std::optional<mc::Result<std::optional<mp::PipeBytes>>> read_ready(size_t max) override {
    if (ready.empty()) return std::nullopt;
    auto next = std::move(ready.front());
    ready.pop_front();
    if (next && *next) EXPECT_LE((*next)->size(), max);
    return next;
  }
  asio::awaitable<mc::Status> write(std::span<const uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    co_return mc::Status{};
  }
  asio::awaitable<mc::Status> flush() override { co_return mc::Status{}; }
  mc::Status shutdown() override { return {}; }
};

}  // namespace

TEST(CountedPipe, HandedOverAndReadyBytesAreCounted) {
  auto inner = std::make_unique<Scripted>();
  auto* script = inner.get();
  script->ready.push_back(std::optional<mp::PipeBytes>(mp::PipeBytes(300, 1)));
  auto stats = std::make_shared<mp::Stats>();
  mp::Counted counted(std::move(inner), stats);

  ASSERT_TRUE(marrowvane_test::run(counted.write_owned(mp::PipeBytes(1000, 2))));
  EXPECT_EQ(script->written, mp::PipeBytes(1000, 2));
  EXPECT_EQ(stats->sent.load(), 1000u);

  auto got = counted.read_ready(4096);
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ((**got)->size(), 300u);
  EXPECT_EQ(stats->received.load(), 300u);
  EXPECT_FALSE(counted.read_ready(4096)) << "nothing more has arrived";
  EXPECT_EQ(stats->received.load(), 300u);
}

TEST(TakeReady, StopsAtTheLimitTheEndOrAFailure) {
  using Ready = mc::Result<std::optional<mp::PipeBytes>>;
  struct Case {
    const char* name;
    std::vector<Ready> ready;
    size_t limit;
    size_t gathered;  // bytes held after the call
    bool ended;
    bool fails;
  };
  auto bytes = [](size_t n) { return Ready(std::optional<mp::PipeBytes>(mp::PipeBytes(n, 7))); };
  Ready end = std::optional<mp::PipeBytes>();
  Ready broken = mc::fail("stream reset by peer (code 3)");
  std::vector<Case> cases = {
      {"until nothing more is there", {bytes(10), bytes(20)}, 1000, 10 + 20 + 5, false, false},
      {"up to the limit", {bytes(10), bytes(10), bytes(30)}, 25, 5 + 10 + 10, false, false},
      {"until the end", {bytes(10), end, bytes(99)}, 1000, 5 + 10, true, false},
      {"until a failure", {bytes(10), broken}, 1000, 5 + 10, false, true},
  };
  for (auto& c : cases) {
    Scripted pipe;
    for (auto& r : c.ready) pipe.ready.push_back(r);
    std::vector<mp::PipeBytes> held{mp::PipeBytes(5, 7)};
    size_t gathered = 5;
    auto taken = mp::take_ready(pipe, held, gathered, c.limit);
    ASSERT_EQ(!taken, c.fails) << c.name;
    if (taken) EXPECT_EQ(*taken, c.ended) << c.name;
    size_t held_bytes = 0;
    for (auto& h : held) held_bytes += h.size();
    EXPECT_EQ(gathered, c.gathered) << c.name;
    EXPECT_EQ(held_bytes, c.gathered) << c.name;
  }
}
