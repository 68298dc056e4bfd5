// In a small internet of network namespaces (root): how long a computer behind a home router
// takes to have its home relay back after the router's outside address changed, while a session
// sends through the relay. The router forgets the flows behind its old address; the next packet
// on the old connection is answered with a reset, and the client connects again at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "relay/nat_network.h"
#include "relay/server.h"
#include "transport/relay/home.h"
#include "transport/relay/link.h"

namespace {

using namespace marrowvane_transport;
using marrowvane_test::NatNetwork;

bool connected(const marrowvane_core::async::Watch<HomeRelays>& w) {
  auto now = w.get();
  return !now.list.empty() && now.list[0].state == HomeRelay::State::Connected;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_HomeRelayBackAfterOutsideAddressChange(benchmark::State& state) {
  NatNetwork net("mvb");
  if (!net.ok()) {
    state.SkipWithError(net.why().c_str());
    return;
  }
  std::unique_ptr<marrowvane_relay::RelayServer> relay;
  NatNetwork::run_in(net.inet(), [&] {
    marrowvane_relay::ServerOptions o;
    o.listen = "20.0.0.1:0";
    o.stun_port.reset();
    relay = marrowvane_relay::RelayServer::start(o).value();
  });
  auto options = [&](uint8_t seed) {
    relay::HomeOptions o;
    o.relays = {fmt::format("http://20.0.0.1:{}", relay->port())};
    o.secret_key.assign(32, seed);
    o.link.timeout = std::chrono::seconds(3);
    return o;
  };
  marrowvane_core::async::Watch<HomeRelays> state_a, state_b;
  std::unique_ptr<relay::HomeRelayClient> a, b;
  NatNetwork::run_in(net.peer(NatNetwork::A), [&] { a = std::make_unique<relay::HomeRelayClient>(options(61), state_a, relay::HomeCallbacks{}); });
  NatNetwork::run_in(net.peer(NatNetwork::B), [&] { b = std::make_unique<relay::HomeRelayClient>(options(62), state_b, relay::HomeCallbacks{}); });
  if (!wait_for([&] { return connected(state_a) && connected(state_b); }, std::chrono::seconds(20))) {
    state.SkipWithError("the home relays did not connect");
    return;
  }
  const auto to_b = relay::prove(std::vector<uint8_t>(32, 62), relay::Challenge{}, {}).value().key;
  std::atomic<bool> talking{true};
  std::thread session([&] {
    const std::vector<uint8_t> packet(100, 7);
    while (talking) {
      a->send(to_b, packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int turn = 0;
  for (auto _ : state) {
    // A connection cut soon after it was made waits out its back-off: let it last first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    const uint64_t before = relay->metrics().connections;
    const std::string address = (++turn % 2) ? "20.1.0.7" : "20.1.0.2";
    if (!net.change_outside_address(NatNetwork::A, address)) {
      state.SkipWithError("the router's address could not be changed");
      break;
    }
    auto changed = std::chrono::steady_clock::now();
    if (!wait_for([&] { return relay->metrics().connections > before && connected(state_a); }, std::chrono::seconds(20))) {
      state.SkipWithError("the home relay did not come back");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count());
  }
  talking = false;
  session.join();
}
BENCHMARK(BM_HomeRelayBackAfterOutsideAddressChange)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
