// A link test over QUIC on loopback between two opened-up connections (2 s runs), against two
// yardsticks measured in the same run on the same connection: one bulk stream (the download and
// upload rates should reach 80 % of it) and the datagram round trip (the echo median should stay
// within twice it).
#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include "bench/bulk_stream.h"
#include "bench/run_io.h"
#include "core/identity.h"
#include "net/endpoint.h"
#include "net/link_test_run.h"
#include "net/rules.h"
#include "net/streams.h"
#include "transport/quic.h"

using namespace marrowvane_transport;
using namespace asio::experimental::awaitable_operators;
namespace mc = marrowvane_core;

namespace {

// The bulk yardstick moves 128 MiB as 128 writes of 1 MiB.
constexpr size_t kBulk = 128u << 20;
constexpr size_t kChunk = 1u << 20;

// One computer's side. config is built from id, which is declared first and so initialized first.
// The Net's events go to a channel 1024 deep. The endpoint is keyed by the identity's expanded
// secret key, with the product's ALPNs and transport settings.
struct Side {
  mc::identity::Identity id = mc::identity::Identity::generate();
  std::shared_ptr<marrowvane_net::NetConfig> config = std::make_shared<marrowvane_net::NetConfig>(marrowvane_net::NetConfig{id});
  mc::async::Receiver<marrowvane_net::NetEvent> events;
  std::shared_ptr<marrowvane_net::Net> net;
  std::shared_ptr<Endpoint> endpoint;
  Side() {
    auto [tx, rx] = mc::async::channel<marrowvane_net::NetEvent>(1024);
    events = std::move(rx);
    net = marrowvane_net::Net::new_(id.public_key(), std::nullopt, std::move(tx));
    QuicConfig q;
    auto sk = id.expanded_secret_key();
    q.secret_key.assign(sk.begin(), sk.end());
    q.alpns = marrowvane_net::alpns();
    q.settings = marrowvane_net::transport_config();
    endpoint = bind_quic(q).value();
  }
};

void BM_LinkTestAgainstBulkStreamAndDatagrams(benchmark::State& state) {
  asio::io_context io;
  Side a, b;
  std::shared_ptr<Connection> ca, cb;
  // b is dialed at its own local addresses. The connect and the accept run concurrently, and
  // value() takes both results.
  run(io, [&]() -> asio::awaitable<void> {
    PeerAddr to;
    to.key = b.endpoint->own_key();
    to.direct = b.endpoint->local_addresses();
    auto accept = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto inc = co_await b.endpoint->accept();
      auto op = (*inc)->complete();
      co_return co_await std::move(op);
    };
    auto dial = a.endpoint->connect(to, std::string(mc::protocol::kAlpn));
    auto arrive = accept();
    auto [ra, rb] = co_await (std::move(dial) && std::move(arrive));
    ca = ra.value();
    cb = rb.value();
  }());
  // Both connections are opened up before any measurement. b then answers through
  // two_way_stream_loop, spawned detached on io, so it keeps serving across every later run(io,
  // ...) call.
  marrowvane_net::open_up(*ca);
  marrowvane_net::open_up(*cb);
  // The answering side as every session runs it.
  asio::co_spawn(io, marrowvane_net::two_way_stream_loop(cb, a.net->id(), b.config, b.net), asio::detached);

  for (auto _ : state) {
    // Yardstick: one bulk stream.
    auto t0 = std::chrono::steady_clock::now();
    run(io, [&]() -> asio::awaitable<void> {
      auto chunk = std::make_shared<const Bytes>(kChunk, 0x5a);
      auto send = [&]() -> asio::awaitable<void> {
        auto s = co_await ca->open_uni();
        for (size_t sent = 0; sent < kBulk; sent += kChunk) {
          auto op = (*s)->write_chunks(std::vector<SharedBytes>{chunk});
          co_await std::move(op);
        }
        (void)(*s)->finish();
      };
      auto got = co_await (send() && marrowvane_bench::read_whole_uni(cb));
      if (got != kBulk) state.SkipWithError("short bulk transfer");
    }());
    const double bulk_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 128 MiB in 0.5 s gives 134217728 * 8 / 0.5, about 2147 Mbps.
    const double bulk_bps = kBulk * 8.0 / bulk_s;

    // Yardstick: the datagram round trip.
    std::vector<double> rtts;
    // Five hundred 64-byte pings, each awaited before the next, so only one is ever in flight. The
    // echo coroutine runs on the same executor and returns each ping. A failed read ends either
    // side early, so rtts can hold fewer than 500 times.
    run(io, [&]() -> asio::awaitable<void> {
      auto echo = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 500; ++i) {
          auto d = co_await cb->read_datagram();
          if (!d) co_return;
          (void)cb->send_datagram(std::move(*d));
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, echo(), asio::detached);
      Bytes ping(64, 1);
      for (int i = 0; i < 500; ++i) {
        auto t = std::chrono::steady_clock::now();
        (void)ca->send_datagram(ping);
        auto d = co_await ca->read_datagram();
        if (!d) co_return;
        rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      }
    }());
    std::sort(rtts.begin(), rtts.end());
    // With an even count this takes the upper of the two middle values. An empty list gives 0,
    // which keeps echo_of_datagram from dividing by zero.
    const double datagram_ms = rtts.empty() ? 0 : rtts[rtts.size() / 2];

    // The link test runs on ca against b's answering loop. Any final stage other than done turns
    // its summary into the error and ends the benchmark.
    auto test = run(io, mc::probe::run_link_test(ca, 20, std::chrono::milliseconds(25), std::chrono::seconds(2), {}));
    if (test.stage != mc::probe::Stage::done) {
      state.SkipWithError(test.summary().c_str());
      break;
    }
    state.counters["bulk_Mbps"] = bulk_bps / 1e6;
    state.counters["down_Mbps"] = test.download->bits_per_sec / 1e6;
    state.counters["up_Mbps"] = test.upload->bits_per_sec / 1e6;
    // These are shares of the bulk yardstick: 0.8 means the link test reached 80 % of one bulk
    // stream's rate.
    state.counters["down_of_bulk"] = test.download->bits_per_sec / bulk_bps;
    state.counters["up_of_bulk"] = test.upload->bits_per_sec / bulk_bps;
    state.counters["echo_median_ms"] = test.latency->median_ms;
    state.counters["datagram_median_ms"] = datagram_ms;
    state.counters["echo_of_datagram"] = datagram_ms > 0 ? test.latency->median_ms / datagram_ms : 0;
    state.SetLabel(test.summary());
  }
  // ca is closed before the endpoints, and each endpoint's close is run to completion on io.
  ca->close(0, "done");
  run(io, a.endpoint->close());
  run(io, b.endpoint->close());
}
// One iteration, because the connection set-up and the 2 s link test make each run long.
BENCHMARK(BM_LinkTestAgainstBulkStreamAndDatagrams)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
