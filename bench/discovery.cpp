// Reading an announcement happens for every datagram on udp/24800, from every computer on the
// network; its yardstick is our JSON reader alone on the same bytes. Finding a computer is timed
// from the start of its discovery loop to the other loop's sighting, over loopback broadcast,
// against one bare datagram over loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/discovery.h"
#include "core/json/json.h"

namespace {

namespace discovery = marrowvane_core::discovery;
namespace interfaces = marrowvane_core::interfaces;
namespace net = marrowvane_core::net;
namespace json = marrowvane_core::json;
using marrowvane_core::Result;

// Built once, these bytes are the input of both parsing benchmarks and the datagram that
// BareDatagram sends.
const std::string kAnnouncement = discovery::announcement(
    "4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99887766554433221100ffeeddccbbaa99", "Studio workstation", 50123, "0.1.0");

// A fixed sender on the discovery port, handed to sighting as the announcement's origin.
net::SocketAddr source() {
  net::SocketAddr s;
  s.ip = net::IpAddr::v4({192, 168, 1, 20});
  s.port = 24800;
  return s;
}

void Sighting(benchmark::State& state) {
  const auto from = source();
  for (auto _ : state) {
    // The process's own id is given as "own", which is not the announcement's id.
    auto d = discovery::sighting(kAnnouncement, from, "own");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnnouncement.size()));
}
BENCHMARK(Sighting);

void JsonReaderAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto v = json::parse(kAnnouncement);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnnouncement.size()));
}
BENCHMARK(JsonReaderAlone);

// Binding to port 0 lets the kernel choose an unused UDP port; getsockname reads it back in
// network byte order, and the socket is closed before the port is returned.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

discovery::RunOptions options(std::string id, uint16_t port, std::function<bool(discovery::Discovered)> deliver) {
  discovery::RunOptions o;
  o.own = [id] { return discovery::Own{id, "Desk", "0.1.0"}; };
  o.endpoint_port = 1;
  o.discovery_port = port;
  // Loopback dressed as a broadcast link: announcements go to 127.255.255.255.
  o.interfaces = [] {
    interfaces::Interface i;
    i.name = "bench0";
    i.up = i.running = i.broadcast = true;
    i.ipv4.push_back({*net::IpAddr::parse("127.0.0.1"), 8});
    return Result<std::vector<interfaces::Interface>>(std::vector<interfaces::Interface>{i});
  };
  o.deliver = std::move(deliver);
  return o;
}

void LoopStartToSighting(benchmark::State& state) {
  const uint16_t port = free_port();
  std::mutex lock;
  std::condition_variable seen;
  uint64_t sightings = 0;
  auto listener = options("listener", port, [&](discovery::Discovered d) {
    if (d.id == "starter") {
      std::lock_guard g(lock);
      ++sightings;
      seen.notify_all();
    }
    // Returning true for every sighting keeps the listener's loop running.
    return true;
  });
  // b is declared after lock, seen and listener, so its destructor requests a stop and joins
  // before any of them is destroyed.
  std::jthread b([&](std::stop_token st) { (void)discovery::run(listener, st); });
  // The pause gives the listener time to start before the first starter sends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto starter = options("starter", port, [](discovery::Discovered) { return true; });
  for (auto _ : state) {
    uint64_t before;
    {
      std::lock_guard g(lock);
      before = sightings;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread a([&](std::stop_token st) { (void)discovery::run(starter, st); });
    {
      std::unique_lock g(lock);
      // Waiting for a count above the snapshot taken before the start means only a sighting made
      // after this starter began can end the wait.
      seen.wait(g, [&] { return sightings > before; });
    }
    // Only the span from thread start to sighting is recorded; the stop request and the join when
    // a leaves scope come after it.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    a.request_stop();
  }
}
// The run is fixed at 50 iterations, each of which starts a whole discovery loop.
BENCHMARK(LoopStartToSighting)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BareDatagram(benchmark::State& state) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &len);
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  char buf[2048];
  for (auto _ : state) {
    ::sendto(tx, kAnnouncement.data(), kAnnouncement.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{rx, POLLIN, 0};
    ::poll(&p, 1, 1000);
    benchmark::DoNotOptimize(::recv(rx, buf, sizeof buf, 0));
  }
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BareDatagram)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
