// A QUIC connection between two computers on loopback, directly and through an HTTPS relay on
// loopback: a 256 MiB one-way stream and a datagram's round trip. Argument 0: direct, 1: relayed.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "bench/bulk_stream.h"
#include "bench/latency.h"
#include "bench/quic_pair.h"
#include "bench/run_io.h"
#include "core/protocol/handshake.h"
#include "relay/server.h"
#include "support/test_ca.h"
#include "transport/quic.h"

namespace {

using namespace marrowvane_transport;
namespace protocol = marrowvane_core::protocol;

struct Pair {
  asio::io_context io;
  marrowvane_test::TestCa ca;
  std::unique_ptr<marrowvane_relay::RelayServer> relay;
  std::shared_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> ca_, cb_;

  explicit Pair(bool relayed) {
    TransportSettings s;
    s.receive_window = 32u << 20;
    s.max_concurrent_uni = 16;
    QuicConfig qa, qb;
    qa.secret_key = seed();
    qb.secret_key = seed();
    qa.alpns = qb.alpns = {std::string(protocol::kAlpn)};
    qa.settings = qb.settings = s;
    PeerAddr to;
    std::string url;
    if (relayed) {
      marrowvane_relay::ServerOptions o;
      o.listen = "127.0.0.1:0";
      o.stun_port.reset();
      o.rate = uint64_t{1} << 40;
      o.queue = 8192;
      o.cert = ca.cert_file();
      o.key = ca.key_file();
      relay = marrowvane_relay::RelayServer::start(o).value();
      url = fmt::format("https://127.0.0.1:{}/", relay->port());
      // No UDP at either end: the relay is the only way.
      qa.bind.reset();
      qb.bind.reset();
      qa.relays = qb.relays = {url};
      qa.relay_ca_files = qb.relay_ca_files = {ca.ca_file()};
    }
    a = bind_quic(qa).value();
    b = bind_quic(qb).value();
    to.key = b->own_key();
    if (relayed) {
      to.relay = url;
      for (int i = 0; i < 500; ++i) {
        auto now = b->home_relays().get();
        if (!now.list.empty() && now.list[0].state == HomeRelay::State::Connected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      to.direct.push_back(b->local_addresses().at(0));
    }
    std::tie(ca_, cb_) = connect_pair(io, *a, *b, std::move(to));
  }

  // The endpoints post the last results of waits started on `io` (the echo's pending read) as
  // they close, from their own threads and after their handles are gone: `io` must outlive
  // those. Left to the members' order, a late result could land in the next pair's io_context,
  // built at the same address, and take work from it that was never its own: that run's io then
  // stopped with its connection half made, and the run never ended.
  ~Pair() {
    run_waiting(io, [&]() -> asio::awaitable<void> {
      co_await a->close("");
      co_await b->close("");
    }());
    // What the closes failed has been posted by now; it runs here, and every task ends.
    io.restart();
    io.run();
  }
};

void BM_ConnectionStream256MiB(benchmark::State& state) {
  using namespace asio::experimental::awaitable_operators;
  Pair pair(state.range(0) != 0);
  constexpr size_t kTotal = size_t{256} << 20, kChunk = size_t{1} << 20;
  auto chunk = std::make_shared<const Bytes>(kChunk, 0x42);
  for (auto _ : state) {
    auto got = run_waiting(pair.io, [&]() -> asio::awaitable<size_t> {
      auto send = [&]() -> asio::awaitable<size_t> {
        auto stream = co_await pair.ca_->open_uni();
        for (size_t sent = 0; sent < kTotal; sent += kChunk) {
          auto w = (*stream)->write_chunks(std::vector<SharedBytes>{chunk});
          if (!co_await std::move(w)) co_return 0;
        }
        (void)(*stream)->finish();
        co_return kTotal;
      };
      auto [sent, read] = co_await (send() && marrowvane_bench::read_whole_uni(pair.cb_));
      co_return sent == kTotal ? read : 0;
    }());
    if (got != kTotal) {
      state.SkipWithError("the stream did not arrive whole");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  if (pair.relay) state.counters["relay_drops"] = static_cast<double>(pair.relay->metrics().dropped_queue_full);
  if (pair.relay) {
    auto m = pair.relay->metrics();
    state.counters["relay_packet_bytes"] = m.packets_forwarded ? double(m.bytes_forwarded) / double(m.packets_forwarded) : 0;
  }
  state.SetLabel(state.range(0) ? "relayed (https)" : "direct");
}
BENCHMARK(BM_ConnectionStream256MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConnectionDatagramRoundTrip(benchmark::State& state) {
  Pair pair(state.range(0) != 0);
  // B echoes every datagram.
  asio::co_spawn(pair.io, [cb = pair.cb_]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await cb->read_datagram();
      if (!d || !cb->send_datagram(std::move(*d))) co_return;
    }
  }, asio::detached);
  Bytes datagram(1000, 0x17);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool back = run_waiting(pair.io, [&]() -> asio::awaitable<bool> {
      if (!pair.ca_->send_datagram(datagram)) co_return false;
      auto d = co_await pair.ca_->read_datagram();
      co_return d.has_value();
    }());
    if (!back) {
      state.SkipWithError("a datagram was lost");
      break;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    us.push_back(took * 1e6);
  }
  // The 99th percentile is the trip a person moving the pointer through a relay feels as a stall.
  auto f = marrowvane_bench::figures(std::move(us));
  state.counters["median_us"] = f.median;
  state.counters["p99_us"] = f.p99;
  state.SetLabel(state.range(0) ? "relayed (https)" : "direct");
}
BENCHMARK(BM_ConnectionDatagramRoundTrip)->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
