// The bulk stream between two network namespaces joined by a veth pair (1,500-byte packets, as
// on Ethernet), beside its yardstick over the same pair: the same bytes through GnuTLS over TCP.
// Each reports the process's CPU nanoseconds per byte (both ends, every thread). Needs root.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bulk_stream.h"
#include "bench/cpu_per_byte.h"
#include "bench/in_namespace.h"
#include "bench/quic_pair.h"
#include "bench/run_io.h"
#include "bench/tls_tcp_bulk.h"
#include "support/namespaces.h"
#include "transport/detail/tls.h"

namespace {

// 256 MiB per iteration (256 << 20 = 268,435,456 bytes), so the three fixed iterations move
// 805,306,368 bytes in all.
constexpr size_t kBulk = 256u << 20;

using marrowvane_bench::process_cpu_seconds;
using marrowvane_bench::report_cpu_per_byte;

// The pair, made on first use and kept for the program's run.
marrowvane_test::NamespacePair& link() {
  // As a function-local static it is built once, on the first benchmark to call it, and both
  // benchmarks then share the same pair.
  static marrowvane_test::NamespacePair pair("bl", "10.79.31");
  return pair;
}

void BM_QuicBulkStreamOverVeth(benchmark::State& state) {
  auto& net = link();
  // A pair that could not be set up skips the benchmark before any timing starts.
  if (!net.ok()) return state.SkipWithError(net.why().c_str());
  // The dialling side binds inside the first namespace at its address, the other side inside the
  // second.
  Connected c(16, 16, [&](marrowvane_transport::QuicConfig config, bool dialler) {
    return dialler ? marrowvane_bench::bind_quic_inside(net.a(), net.address_a(), std::move(config))
                   : marrowvane_bench::bind_quic_inside(net.b(), net.address_b(), std::move(config));
  });
  // One shared, read-only 1 MiB buffer; kBulk is 256 of these.
  auto chunk = std::make_shared<const marrowvane_transport::Bytes>(1u << 20, 0x5a);
  // Read after the connection is set up, so connecting is not counted in the CPU per byte.
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state)
    if (run(c.io, marrowvane_bench::bulk_across(c.ca, c.cb, kBulk, chunk)) != kBulk) state.SkipWithError("short transfer");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  report_cpu_per_byte(state, cpu_before, state.iterations() * kBulk);
}
// UseRealTime times by wall clock, since the work runs on threads other than the benchmark's.
BENCHMARK(BM_QuicBulkStreamOverVeth)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TlsTcpBulkStreamOverVeth(benchmark::State& state) {
  auto& net = link();
  if (!net.ok()) return state.SkipWithError(net.why().c_str());
  auto id = marrowvane_transport::detail::TlsIdentity::create(seed()).value();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, net.address_b().c_str(), &to.sin_addr);
  auto listener = marrowvane_bench::inside_namespace(net.b(), [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port in `to` is still 0, so the system picks one; getsockname then writes it back into
    // `to`, which the client dials.
    bind(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    socklen_t len = sizeof to;
    getsockname(fd, reinterpret_cast<sockaddr*>(&to), &len);
    listen(fd, 1);
    return fd;
  });
  if (!listener || *listener < 0) return state.SkipWithError("no listening socket inside the namespace");
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    // A fresh client socket in the first namespace each iteration, closed after its transfer; the
    // listener is reused.
    auto client = marrowvane_bench::inside_namespace(net.a(), [] { return socket(AF_INET, SOCK_STREAM, 0); });
    if (!client || *client < 0) {
      state.SkipWithError("no socket inside the namespace");
      break;
    }
    auto got = marrowvane_bench::tls_tcp_bulk(*id, *listener, *client, to, kBulk);
    close(*client);
    if (got != kBulk) state.SkipWithError("short transfer");
  }
  // Closed only after every iteration, including after the break above.
  close(*listener);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  report_cpu_per_byte(state, cpu_before, state.iterations() * kBulk);
}
BENCHMARK(BM_TlsTcpBulkStreamOverVeth)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
