// The relay server on loopback: a packet's round trip between two computers through it, the
// same while a third floods it or while strangers start TLS handshakes as fast as they can, and
// how many packets a second one computer gets through, over plain HTTP and over HTTPS.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/latency.h"
#include "relay/server.h"
#include "support/test_ca.h"
#include "transport/relay/link.h"

namespace {

using namespace marrowvane_transport::relay;

std::vector<uint8_t> seed(uint8_t b) { return std::vector<uint8_t>(32, b); }
Key key_for(uint8_t b) { return prove(seed(b), Challenge{}, {}).value().key; }

struct Relay {
  marrowvane_test::TestCa ca;
  std::unique_ptr<marrowvane_relay::RelayServer> server;
  bool tls;
  explicit Relay(bool https, uint64_t rate = uint64_t{1} << 40) : tls(https) {
    marrowvane_relay::ServerOptions o;
    o.listen = "127.0.0.1:0";
    o.stun_port.reset();
    o.rate = rate;
    o.queue = 4096;
    // Every connection of a benchmark comes from one address.
    o.per_address = 100'000;
    if (tls) {
      o.cert = ca.cert_file();
      o.key = ca.key_file();
    }
    server = marrowvane_relay::RelayServer::start(o).value();
  }
  std::unique_ptr<RelayLink> open(uint8_t b) {
    LinkOptions o;
    o.extra_ca_files = {ca.ca_file()};
    auto url = fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", server->port());
    return RelayLink::open(url, seed(b), o).value();
  }
};

// The next packet a link receives.
std::optional<RecvPacketFrame> next_packet(RelayLink& link) {
  for (;;) {
    auto f = link.read();
    if (!f || !*f) return std::nullopt;
    if (auto* p = std::get_if<RecvPacketFrame>(&**f)) return std::move(*p);
  }
}

// With `pace`, each trip starts that long after the last one ended, so the pair stays well under
// a limited relay's rate: over it, packets drop, and a trip waiting for a dropped one would never
// end. Each iteration's time is that one trip's; the counters give the median and the 99th
// percentile.
void round_trips(benchmark::State& state, Relay& relay, RelayLink& a, RelayLink& b,
                 std::chrono::microseconds pace = {}) {
  std::vector<uint8_t> packet(1200, 0x5a);
  a.set_read_timeout(std::chrono::seconds(5));
  // B echoes what it gets.
  std::thread echo([&] {
    while (auto p = next_packet(b)) {
      if (!b.send_packet(p->from, p->packet)) break;
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    if (pace.count()) std::this_thread::sleep_for(pace);
    auto start = std::chrono::steady_clock::now();
    if (!a.send_packet(key_for(2), packet)) {
      state.SkipWithError("the relay connection broke");
      break;
    }
    if (!next_packet(a)) {
      state.SkipWithError("a round trip was lost or the relay closed the connection");
      break;
    }
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    us.push_back(took * 1e6);
  }
  b.shut();
  echo.join();
  auto f = marrowvane_bench::figures(std::move(us));
  state.counters["median_us"] = f.median;
  state.counters["p99_us"] = f.p99;
  (void)relay;
}

// Arguments: https, and a pause of that many microseconds between trips (as under the flood).
void BM_RelayRoundTrip(benchmark::State& state) {
  Relay relay(state.range(0) != 0);
  auto a = relay.open(1);
  auto b = relay.open(2);
  round_trips(state, relay, *a, *b, std::chrono::microseconds(state.range(1)));
  state.SetLabel(relay.tls ? "https" : "http");
}
BENCHMARK(BM_RelayRoundTrip)->Args({0, 0})->Args({1, 0})->Args({1, 1000})->UseManualTime();

// The quiet pair's round trip while a third computer sends as fast as it can, over its rate. The
// pair trades one packet each way a millisecond, well under the same rate.
void BM_RelayRoundTripUnderFlood(benchmark::State& state) {
  Relay relay(true, 4 << 20);
  auto a = relay.open(1);
  auto b = relay.open(2);
  auto flooder = relay.open(3);
  auto sink = relay.open(4);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<uint8_t> packet(1200, 1);
    while (!stop && flooder->send_packet(key_for(4), packet)) {
    }
  });
  std::thread drain([&] { while (next_packet(*sink)) {} });
  round_trips(state, relay, *a, *b, std::chrono::milliseconds(1));
  stop = true;
  flooder->shut();
  sink->shut();
  flood.join();
  drain.join();
  state.counters["flood_dropped"] = static_cast<double>(relay.server->metrics().dropped_rate);
}
BENCHMARK(BM_RelayRoundTripUnderFlood)->UseManualTime();

// One TLS handshake with the relay on loopback, as cheap as a client can make it: the
// certificate is not checked and the credentials are the caller's. False when it failed.
bool stranger_handshake(uint16_t port, gnutls_certificate_credentials_t credentials) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  bool done = false;
  gnutls_session_t session = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && gnutls_init(&session, GNUTLS_CLIENT) == 0) {
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    int rv;
    do {
      rv = gnutls_handshake(session);
    } while (rv < 0 && !gnutls_error_is_fatal(rv));
    done = rv == 0;
  }
  if (session) gnutls_deinit(session);
  ::close(fd);
  return done;
}

// The pair's round trip, a trip a millisecond, while that many threads start TLS connections to
// the relay as fast as they can and drop them once the handshake is done (none: the same pair
// alone).
void BM_RelayRoundTripBesideHandshakes(benchmark::State& state) {
  Relay relay(true);
  auto a = relay.open(1);
  auto b = relay.open(2);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handshakes{0};
  std::vector<std::thread> strangers;
  for (int64_t i = 0; i < state.range(0); ++i)
    strangers.emplace_back([&] {
      gnutls_certificate_credentials_t credentials;
      gnutls_certificate_allocate_credentials(&credentials);
      while (!stop)
        if (stranger_handshake(relay.server->port(), credentials)) ++handshakes;
      gnutls_certificate_free_credentials(credentials);
    });
  auto start = std::chrono::steady_clock::now();
  round_trips(state, relay, *a, *b, std::chrono::milliseconds(1));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& t : strangers) t.join();
  state.counters["handshakes_per_s"] = static_cast<double>(handshakes) / seconds;
}
BENCHMARK(BM_RelayRoundTripBesideHandshakes)->Arg(0)->Arg(4)->UseManualTime()->Iterations(3000);

// Packets of 1200 bytes from one computer to another, each taken by the receiver.
void BM_RelayPacketsPerSecond(benchmark::State& state) {
  Relay relay(state.range(0) != 0);
  auto a = relay.open(1);
  auto b = relay.open(2);
  std::vector<uint8_t> packet(1200, 0x33);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    std::thread receive([&] {
      for (int i = 0; i < kBatch; ++i)
        if (!next_packet(*b)) return;
    });
    for (int i = 0; i < kBatch; ++i)
      if (!a->send_packet(key_for(2), packet)) break;
    receive.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(packet.size()));
  state.counters["queue_drops"] = static_cast<double>(relay.server->metrics().dropped_queue_full);
  state.SetLabel(relay.tls ? "https" : "http");
}
BENCHMARK(BM_RelayPacketsPerSecond)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
