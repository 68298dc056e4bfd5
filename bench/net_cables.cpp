// 64 MiB on one QUIC stream through the cable link over an in-process byte pipe (hellos, frames,
// the cable tasks and the cables' receive queue), against the same stream over the tests' pipe
// extra transport, which hands each packet straight to the other endpoint.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "bench/bulk_stream.h"
#include "bench/quic_pair.h"
#include "core/cable/transport.h"
#include "net/cables.h"
#include "platform/usb/usb_pipe.h"
#include "tests/platform/usb/fake_usb.h"
#include "tests/transport/pipe_transport.h"
#include "transport/quic.h"

using namespace marrowvane_transport;
using namespace asio::experimental::awaitable_operators;
namespace cable = marrowvane_core::cable;

namespace {

// Each iteration moves 64 MiB as 64 writes of 1 MiB.
constexpr size_t kBulk = 64u << 20;
constexpr size_t kChunk = 1u << 20;


// The QUIC receive window is 32 MiB, half of kBulk. bind is cleared and extra is set, which leaves
// the given transport as the endpoint's way to the other side. Both ends must offer the same ALPN
// that dial asks for.
QuicConfig config_of(std::vector<uint8_t> key, std::shared_ptr<ExtraTransport> extra) {
  TransportSettings s;
  s.receive_window = 32u << 20;
  s.max_concurrent_uni = 4;
  QuicConfig q;
  q.secret_key = std::move(key);
  q.alpns = {"marrowvane/4"};
  q.settings = s;
  q.bind.reset();
  q.extra = std::move(extra);
  return q;
}

// The connect from a and the accept on b run concurrently, and && waits for both. The pair
// returned is (a's side, b's side). The dial runs to completion on an io_context of its own.
std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> dial(Endpoint& a, Endpoint& b, std::string addr) {
  asio::io_context io;
  return run(io, [&]() -> asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> {
    auto acc = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto inc = co_await b.accept();
      auto op = (*inc)->complete();
      co_return co_await std::move(op);
    };
    auto out = a.connect(PeerAddr{b.own_key(), {}, {addr}}, "marrowvane/4");
    auto arrive = acc();
    auto [ra, rb] = co_await (std::move(out) && std::move(arrive));
    co_return std::pair{ra.value(), rb.value()};
  }());
}

// Each iteration uses a fresh io_context. The reader on `to` counts the whole unidirectional
// stream while the writer opens it on `from`, writes 64 chunks and finishes it. Write errors are
// discarded, so a failed transfer shows up only as a count short of kBulk, which skips the run.
void send_bulk(benchmark::State& state, Connection& from, const std::shared_ptr<Connection>& to) {
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    asio::io_context io;
    size_t got = run(io, [&]() -> asio::awaitable<size_t> {
      auto reader = marrowvane_bench::read_whole_uni(to);
      auto writer = [&]() -> asio::awaitable<void> {
        auto s = co_await from.open_uni();
        for (size_t sent = 0; sent < kBulk; sent += kChunk) (void)co_await (*s)->write_all(chunk);
        (void)(*s)->finish();
      };
      size_t n = co_await (std::move(reader) && writer());
      co_return n;
    }());
    if (got != kBulk) state.SkipWithError("short stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// Two computers at the ends of an in-process cable, with the cable tasks on a thread of their own.
struct CablePair {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::vector<marrowvane_core::async::TaskHandle> tasks;
  std::shared_ptr<marrowvane_net::CableTransport> la, lb;
  std::shared_ptr<Endpoint> a, b;

  CablePair() {
    // The two link ends are joined by a byte pipe with 1 MiB of capacity. Each end is pumped by
    // its own task on the io thread. The loop below waits until la has learned an address for b's
    // key, which is needed before dial can be given that address.
    auto ka = seed(), kb = seed();
    la = std::make_shared<marrowvane_net::CableTransport>(cable::Cables(public_key_of(ka).value()));
    lb = std::make_shared<marrowvane_net::CableTransport>(cable::Cables(public_key_of(kb).value()));
    a = bind_quic(config_of(ka, la->transport())).value();
    b = bind_quic(config_of(kb, lb->transport())).value();
    auto [near, far] = cable::byte_pipe(1u << 20);
    tasks.push_back(marrowvane_core::async::spawn(
        io.get_executor(), cable::pump_cable(la->cables(), std::move(near), la->cables().take_number())));
    tasks.push_back(marrowvane_core::async::spawn(
        io.get_executor(), cable::pump_cable(lb->cables(), std::move(far), lb->cables().take_number())));
    while (!la->addr_of(b->own_key())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Teardown order: endpoints are dropped first, then the tasks are aborted and polled until
  // finished. Only then is the guard released so io.run can return and the join completes. If the
  // guard were still held, the join would wait forever.
  ~CablePair() {
    a.reset();
    b.reset();
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks)
      while (!t.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tasks.clear();
    work.reset();
    thread.join();
  }
};

void BM_StreamOverTheCableLink(benchmark::State& state) {
  CablePair pair;
  auto [ca, cb] = dial(*pair.a, *pair.b, *pair.la->addr_of(pair.b->own_key()));
  send_bulk(state, *ca, cb);
}

// The pipe-transport pair has no hellos, frames or cable tasks, so the difference from
// BM_StreamOverTheCableLink is the cable link's own cost. record_ is off on both ends for the 64
// MiB run. "cable-b" is tb's name and serves as its address.
void BM_StreamOverThePipeTransport(benchmark::State& state) {
  auto ta = std::make_shared<testing::PipeTransport>("cable-a");
  auto tb = std::make_shared<testing::PipeTransport>("cable-b");
  ta->record_ = tb->record_ = false;
  testing::PipeTransport::join(*ta, *tb);
  auto a = bind_quic(config_of(seed(), ta)).value();
  auto b = bind_quic(config_of(seed(), tb)).value();
  auto [ca, cb] = dial(*a, *b, "cable-b");
  send_bulk(state, *ca, cb);
}

// 64 MiB written to a phone through the USB pipe on the fake host, whose OUT endpoint takes each
// transfer at once: the pipe's own cost per 16 KiB write.
void BM_UsbPipeOut(benchmark::State& state) {
  namespace usb = marrowvane_platform::usb;
  // usb_pipe gets no host handle (nullptr). It is given the two fake bulk endpoints, and record_
  // is turned off on the OUT one.
  auto in = std::make_shared<usb::testing::FakeBulk>(true);
  auto out = std::make_shared<usb::testing::FakeBulk>(false);
  out->record_ = false;
  auto pipe = usb::usb_pipe(nullptr, in, out);
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    asio::io_context io;
    size_t sent = run(io, [&]() -> asio::awaitable<size_t> {
      size_t n = 0;
      while (n < kBulk) {
        // subspan(n % kChunk) resumes within the chunk after a partial write. For example, after
        // 16384 bytes taken the next write starts at offset 16384, and after a whole chunk it
        // starts again at 0. A failed write returns the short count, which skips the run.
        auto w = co_await pipe->write_some(std::span<const uint8_t>(chunk).subspan(n % kChunk));
        if (!w) co_return n;
        n += *w;
      }
      co_return n;
    }());
    if (sent != kBulk) state.SkipWithError("short write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

// 64 MiB from a phone through the USB pipe: a thread plays the host's event thread, handing
// 512-byte packets to the pipe's 64 read transfers as they are submitted.
void BM_UsbPipeIn(benchmark::State& state) {
  namespace usb = marrowvane_platform::usb;
  auto in = std::make_shared<usb::testing::FakeBulk>(true);
  auto out = std::make_shared<usb::testing::FakeBulk>(false);
  auto pipe = usb::usb_pipe(nullptr, in, out);
  std::vector<uint8_t> buffer(kChunk);
  for (auto _ : state) {
    // The phone thread feeds 512-byte packets, 131072 per iteration, and waits before each one
    // until the pipe has a read transfer submitted. It is joined before the count is checked, so
    // it never outlives the iteration's captures.
    std::thread phone([&] {
      for (size_t n = 0; n < kBulk; n += 512) {
        while (in->submitted() == 0) std::this_thread::yield();
        in->feed(std::vector<uint8_t>(512, 0x5a));
      }
    });
    asio::io_context io;
    size_t got = run(io, [&]() -> asio::awaitable<size_t> {
      size_t n = 0;
      while (n < kBulk) {
        auto r = co_await pipe->read_some(buffer);
        if (!r) co_return n;
        n += *r;
      }
      co_return n;
    }());
    phone.join();
    if (got != kBulk) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
}

}  // namespace

// The work runs on other threads as well, so wall-clock time is used. Each benchmark runs for at
// least 2 s.
BENCHMARK(BM_UsbPipeOut)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_UsbPipeIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StreamOverThePipeTransport)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StreamOverTheCableLink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();
