// The QUIC endpoint on loopback: one bulk stream of 256 MiB (also under a flood of junk Initial
// packets from one socket), the datagram round trip, the handshake and the sealing of one
// packet (through GnuTLS, as the endpoint does, and through nettle directly), with yardsticks:
// a TLS-over-TCP stream of the same size through GnuTLS, a bare UDP ping-pong between two
// threads, and the cipher's rate on TLS-sized records.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "bench/bulk_stream.h"
#include "bench/cpu_per_byte.h"
#include "bench/tls_tcp_bulk.h"
#include "transport/detail/tls.h"
#include "transport/quic.h"

using namespace marrowvane_transport;
using namespace asio::experimental::awaitable_operators;

// Every heap allocation of the process, from any thread or library (GnuTLS and ngtcp2 call
// malloc themselves), counted on its way to the C library's allocator.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

constexpr size_t kBulk = 256u << 20;
constexpr size_t kChunk = 1u << 20;

std::vector<uint8_t> seed() {
  std::vector<uint8_t> s(32);
  randombytes_buf(s.data(), s.size());
  return s;
}

using marrowvane_bench::process_cpu_seconds;
using marrowvane_bench::report_cpu_per_byte;

template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

struct Connected {
  std::shared_ptr<Endpoint> a, b;
  std::shared_ptr<Connection> ca, cb;
};

// Dials b from a while b accepts; both sides' results.
std::pair<Result<std::shared_ptr<Connection>>, Result<std::shared_ptr<Connection>>> dial(Endpoint& a, Endpoint& b) {
  PeerAddr to;
  to.key = b.own_key();
  to.direct.push_back(b.local_addresses().at(0));
  return run([&]() -> asio::awaitable<std::pair<Result<std::shared_ptr<Connection>>, Result<std::shared_ptr<Connection>>>> {
    auto acc = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto inc = co_await b.accept();
      if (!inc) co_return marrowvane_core::fail("no arrival");
      auto op = (*inc)->complete();
      co_return co_await std::move(op);
    };
    auto out = a.connect(to, "marrowvane/4");
    auto arrive = acc();
    auto [ra, rb] = co_await (std::move(out) && std::move(arrive));
    co_return std::pair{std::move(ra), std::move(rb)};
  }());
}

Connected connect_pair() {
  TransportSettings s;
  s.congestion = congestion_from_env();
  s.receive_window = 32u << 20;
  s.max_concurrent_uni = 4;
  QuicConfig qa, qb;
  qa.secret_key = seed();
  qb.secret_key = seed();
  qa.alpns = qb.alpns = {"marrowvane/4"};
  qa.settings = qb.settings = s;
  Connected c;
  c.a = bind_quic(qa).value();
  c.b = bind_quic(qb).value();
  auto [ra, rb] = dial(*c.a, *c.b);
  c.ca = ra.value();
  c.cb = rb.value();
  return c;
}

// Sends junk Initial packets (valid headers, undecryptable payload) from one socket until told
// to stop.
class Flood {
 public:
  explicit Flood(SocketAddr to) {
    thread_ = std::thread([this, to] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(to.port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::vector<uint8_t> p(1200, 0x42);
      p[0] = 0xc3;
      p[1] = p[2] = p[3] = 0;
      p[4] = 1;
      p[5] = 18;
      p[24] = 8;
      p[33] = 0;
      size_t rest = p.size() - 36;
      p[34] = static_cast<uint8_t>(0x40 | (rest >> 8));
      p[35] = static_cast<uint8_t>(rest);
      while (!stop_.load()) {
        randombytes_buf(p.data() + 6, 18);
        (void)sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ++sent_;
      }
      close(fd);
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

void bulk_stream(benchmark::State& state, bool flooded) {
  auto c = connect_pair();
  std::optional<Flood> flood;
  if (flooded) flood.emplace(c.b->local_addresses().at(0));
  auto chunk = std::make_shared<const Bytes>(kChunk, 0x5a);
  double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    if (run(marrowvane_bench::bulk_across(c.ca, c.cb, kBulk, chunk)) != kBulk) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  if (!flooded) report_cpu_per_byte(state, cpu_before, state.iterations() * kBulk);
  if (flood) {
    auto st = endpoint_stats(*c.b);
    state.counters["flood_pps"] = benchmark::Counter(static_cast<double>(flood->sent()), benchmark::Counter::kIsRate);
    state.counters["refused"] = static_cast<double>(st.initials_refused);
    state.counters["retries"] = static_cast<double>(st.retries_sent);
  }
}
void BM_QuicBulkStream(benchmark::State& state) { bulk_stream(state, false); }
BENCHMARK(BM_QuicBulkStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_QuicBulkStreamUnderFlood(benchmark::State& state) { bulk_stream(state, true); }
BENCHMARK(BM_QuicBulkStreamUnderFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The yardstick of the datagram round trip: 64 bytes echoed between two threads over loopback UDP.
void BM_UdpPingPong(benchmark::State& state) {
  auto open = [] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return std::pair{fd, sa};
  };
  auto [fa, aa] = open();
  auto [fb, ab] = open();
  constexpr int kRounds = 2000;
  std::vector<double> rtts;
  for (auto _ : state) {
    std::thread echo([fd = fb, to = aa] {
      uint8_t buf[64];
      for (int i = 0; i < kRounds; ++i) {
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        (void)sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    });
    uint8_t ping[64] = {1};
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)sendto(fa, ping, sizeof ping, 0, reinterpret_cast<const sockaddr*>(&ab), sizeof ab);
      (void)recv(fa, ping, sizeof ping, 0);
      rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    echo.join();
  }
  close(fa);
  close(fb);
  std::sort(rtts.begin(), rtts.end());
  state.counters["median_us"] = rtts[rtts.size() / 2];
  state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
}
BENCHMARK(BM_UdpPingPong)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_QuicDatagramRoundTrip(benchmark::State& state) {
  auto c = connect_pair();
  std::vector<double> rtts;
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto echo = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
          auto d = co_await c.cb->read_datagram();
          if (!d) co_return;
          (void)c.cb->send_datagram(std::move(*d));
        }
      };
      asio::co_spawn(co_await asio::this_coro::executor, echo(), asio::detached);
      Bytes ping(64, 1);
      for (int i = 0; i < 2000; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        (void)c.ca->send_datagram(ping);
        auto d = co_await c.ca->read_datagram();
        if (!d) co_return;
        rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }());
  }
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    state.counters["median_us"] = rtts[rtts.size() / 2];
    state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
  }
}
BENCHMARK(BM_QuicDatagramRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The same round trip with both readers taking datagrams on their endpoint's thread (the
// connection's datagram hook), as the program takes pointer moves: the echo answers from there,
// and the pinging thread waits on a condition, as the bare ping-pong waits in recv.
void BM_QuicDatagramRoundTripTakenOnTheEndpointThread(benchmark::State& state) {
  auto c = connect_pair();
  // The hook orders datagrams against a stream of the connection.
  auto streams = run([&]() -> asio::awaitable<std::optional<std::pair<BiStream, BiStream>>> {
    auto out = co_await c.ca->open_bi();
    const Bytes first(1, 1);
    if (!out || !co_await out->send->write_all(first)) co_return std::nullopt;
    auto in = co_await c.cb->accept_bi();
    if (!in) co_return std::nullopt;
    co_return std::pair{std::move(*out), std::move(*in)};
  }());
  if (!streams) return state.SkipWithError("no stream");
  // Shared with the hook, which may still see a late answer after the run.
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
  };
  auto answer = std::make_shared<Answer>();
  c.ca->set_datagram_hook(*streams->first.recv, [answer](std::span<const uint8_t>, std::optional<uint64_t>) {
    {
      std::lock_guard lk(answer->mu);
      answer->got = true;
    }
    answer->cv.notify_one();
    return true;
  });
  // A plain pointer: the hook lives in the connection and must not keep it.
  c.cb->set_datagram_hook(*streams->second.recv, [cb = c.cb.get()](std::span<const uint8_t> d, std::optional<uint64_t>) {
    (void)cb->send_datagram(Bytes(d.begin(), d.end()));
    return true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> rtts;
  const Bytes ping(64, 1);
  for (auto _ : state) {
    for (int i = 0; i < 2000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      (void)c.ca->send_datagram(ping);
      std::unique_lock lk(answer->mu);
      if (!answer->cv.wait_for(lk, std::chrono::seconds(1), [&] { return answer->got; })) continue;  // lost
      answer->got = false;
      rtts.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // The echo's hook holds a plain pointer: it goes before the connection's handle.
  c.cb->set_datagram_hook(*streams->second.recv, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::sort(rtts.begin(), rtts.end());
  if (!rtts.empty()) {
    state.counters["median_us"] = rtts[rtts.size() / 2];
    state.counters["p99_us"] = rtts[rtts.size() * 99 / 100];
  }
}
BENCHMARK(BM_QuicDatagramRoundTripTakenOnTheEndpointThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One dial between two running endpoints: from the first Initial to a confirmed connection on
// both sides.
void BM_QuicHandshake(benchmark::State& state) {
  auto c = connect_pair();
  double cpu_before = process_cpu_seconds();
  rusage usage_before{};
  getrusage(RUSAGE_SELF, &usage_before);
  const uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    auto [ra, rb] = dial(*c.a, *c.b);
    if (!ra || !rb) state.SkipWithError("handshake failed");
    if (ra) (*ra)->close(0, "");
  }
  // Per handshake, for both ends and the closes of the earlier ones: CPU time, heap
  // allocations, page faults and thread switches (a thread that waits, then is woken).
  const auto per = [&](double total) { return total / static_cast<double>(state.iterations()); };
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["cpu_us"] = per((process_cpu_seconds() - cpu_before) * 1e6);
  state.counters["allocs"] = per(static_cast<double>(g_allocations.load() - allocations_before));
  state.counters["faults"] = per(static_cast<double>(usage.ru_minflt - usage_before.ru_minflt));
  state.counters["switches"] = per(static_cast<double>(usage.ru_nvcsw - usage_before.ru_nvcsw));
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// The same dial, each after a quiet spell in which the earlier connection's close has drained:
// both endpoints' threads are idle when it starts, as when a peer is dialled for real.
void BM_QuicHandshakeAfterAPause(benchmark::State& state) {
  auto c = connect_pair();
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    auto [ra, rb] = dial(*c.a, *c.b);
    if (!ra || !rb) state.SkipWithError("handshake failed");
    if (ra) (*ra)->close(0, "");
  }
}
BENCHMARK(BM_QuicHandshakeAfterAPause)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// Two endpoints started (identity certificates, sockets, threads) and connected.
void BM_QuicEndpointsStartAndConnect(benchmark::State& state) {
  for (auto _ : state) {
    auto c = connect_pair();
    benchmark::DoNotOptimize(c.ca);
  }
}
BENCHMARK(BM_QuicEndpointsStartAndConnect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Seals `size`-byte payloads, each with the next packet number in its nonce, through `seal`
// (payload after a 32-byte header that is the associated data, sealed where it lies, and the
// header-protection mask from a sample of it), and reports the time per packet and per byte.
template <typename Seal>
void seal_packets(benchmark::State& state, size_t size, Seal seal) {
  std::vector<uint8_t> packet(size + 16 + 32, 0x5a);
  uint8_t nonce[12] = {};
  uint8_t mask[16];
  uint64_t number = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(nonce + 4, &++number, sizeof number);
    if (!seal(packet.data(), nonce, mask)) {
      state.SkipWithError("sealing failed");
      break;
    }
    benchmark::DoNotOptimize(mask);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  if (state.iterations() == 0) return;
  state.counters["ns_per_packet"] = ns / static_cast<double>(state.iterations());
  state.counters["ns_per_byte"] = ns / static_cast<double>(state.iterations() * size);
}

// What sealing one packet costs on the endpoint's thread, through the calls ngtcp2 makes for
// it: the AEAD over the payload and the header-protection mask, each on a context made once per
// key. Arguments: the cipher (0 AES-128-GCM, 1 AES-256-GCM) and the payload's size; 1,452 bytes
// is a packet at MTU 1,500, 16,384 a TLS record, whose per-byte figure is the cipher's own rate.
void BM_SealPacket(benchmark::State& state) {
  const bool aes256 = state.range(0) == 1;
  const size_t size = static_cast<size_t>(state.range(1));
  const uint8_t key[32] = {1, 2, 3};
  const ngtcp2_crypto_aead aead{
      reinterpret_cast<void*>(static_cast<intptr_t>(aes256 ? GNUTLS_CIPHER_AES_256_GCM : GNUTLS_CIPHER_AES_128_GCM)), 16};
  ngtcp2_crypto_aead_ctx aead_ctx{};
  ngtcp2_crypto_cipher_ctx hp_ctx{};
  const ngtcp2_crypto_cipher hp{
      reinterpret_cast<void*>(static_cast<intptr_t>(aes256 ? GNUTLS_CIPHER_AES_256_CBC : GNUTLS_CIPHER_AES_128_CBC))};
  gnutls_datum_t hp_key{const_cast<uint8_t*>(key), aes256 ? 32u : 16u};
  gnutls_cipher_hd_t hp_handle = nullptr;
  if (ngtcp2_crypto_aead_ctx_encrypt_init(&aead_ctx, &aead, key, 12) != 0 ||
      gnutls_cipher_init(&hp_handle, static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(hp.native_handle)),
                         &hp_key, nullptr) != 0)
    return state.SkipWithError("no cipher context");
  hp_ctx.native_handle = hp_handle;
  seal_packets(state, size, [&](uint8_t* packet, const uint8_t* nonce, uint8_t* mask) {
    return ngtcp2_crypto_encrypt(packet + 32, &aead, &aead_ctx, packet + 32, size, nonce, 12, packet, 32) == 0 &&
           ngtcp2_crypto_hp_mask(mask, &hp, &hp_ctx, packet + 36) == 0;
  });
  ngtcp2_crypto_aead_ctx_free(&aead_ctx);
  gnutls_cipher_deinit(hp_handle);
}
BENCHMARK(BM_SealPacket)->ArgsProduct({{0, 1}, {1452, 16384}});

// The same sealing through nettle, GnuTLS's own crypto backend, called directly: one GCM context
// kept per key and an AES block for the header mask. It is the candidate for skipping GnuTLS's
// per-call work; at packet size its GCM is the slower of the two, so packets stay with GnuTLS.
// Argument: the payload's size, as above (AES-128-GCM only).
void BM_SealPacketNettle(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t key[16] = {1, 2, 3};
  gcm_aes128_ctx gcm;
  gcm_aes128_set_key(&gcm, key);
  aes128_ctx hp;
  aes128_set_encrypt_key(&hp, key);
  seal_packets(state, size, [&](uint8_t* packet, const uint8_t* nonce, uint8_t* mask) {
    gcm_aes128_set_iv(&gcm, 12, nonce);
    gcm_aes128_update(&gcm, 32, packet);
    gcm_aes128_encrypt(&gcm, size, packet + 32, packet + 32);
    gcm_aes128_digest(&gcm, 16, packet + 32 + size);
    aes128_encrypt(&hp, 16, mask, packet + 36);
    return true;
  });
}
BENCHMARK(BM_SealPacketNettle)->Arg(1452)->Arg(16384);

// The yardstick: the same bytes through GnuTLS over a TCP loopback connection.
void BM_TlsTcpBulkStream(benchmark::State& state) {
  auto id = marrowvane_transport::detail::TlsIdentity::create(seed()).value();
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t alen = sizeof addr;
  getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &alen);
  listen(ls, 1);
  double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto got = marrowvane_bench::tls_tcp_bulk(*id, ls, fd, addr, kBulk);
    close(fd);
    if (got != kBulk) state.SkipWithError("short transfer");
  }
  close(ls);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  report_cpu_per_byte(state, cpu_before, state.iterations() * kBulk);
}
BENCHMARK(BM_TlsTcpBulkStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
