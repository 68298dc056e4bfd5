// Sessions side by side on one computer: a paired peer's request and reply round trip through the
// hub's shared thread (where its sessions and the runtime's handling run) while another paired
// peer floods it with 4 MiB control messages, against the same round trip with that peer idle in
// the same run. Each computer runs on a thread of its own, over QUIC on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/async/async.h"
#include "core/log.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/framing.h"
#include "net/net.h"
#include "net/quic_computers.h"

namespace {

using namespace marrowvane_core;
using namespace marrowvane_net;
using namespace std::chrono_literals;
using protocol::Message;

// A computer of the network tests, on a thread of its own.
struct Computer : marrowvane_net::Computer {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  std::thread thread;

  explicit Computer(std::string name) : marrowvane_net::Computer(std::move(name)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Computer() {
    asio::co_spawn(io, endpoint->close(), asio::use_future).get();
    end_networking(*net);
    // The sessions' waits end with their connections before the context stops.
    std::this_thread::sleep_for(100ms);
    busy.reset();
    io.stop();
    thread.join();
  }
  std::string id() const { return net->id(); }
  void dial(const Computer& to) { marrowvane_net::Computer::dial(io.get_executor(), to); }
};

// The text of one control message as large as a frame may be.
Message large_message() {
  const std::string line = "a line of copied text, long enough to look like a document's paragraph\n";
  std::string text;
  text.reserve(MAX_FRAME);
  while (text.size() + line.size() < MAX_FRAME - 65'536) text += line;
  // Each line break takes two bytes in the message's text.
  while (Message::clipboard(text).encode().size() > MAX_FRAME) text.resize(text.size() - line.size());
  return Message::clipboard(std::move(text));
}

// The hub's side and both peers, connected. The hub's runtime answers the quiet peer's requests
// and counts the flood taken in, on the hub's shared thread.
struct Hub {
  Computer hub{"Hub"}, quiet{"Quiet"}, flooder{"Flooder"};
  std::atomic<uint64_t> flood_taken{0};
  std::promise<void> both_connected;
  async::TaskHandle answering;

  Hub() {
    log::set_filter("off");
    hub.pair_with(quiet);
    hub.pair_with(flooder);
    quiet.pair_with(hub);
    flooder.pair_with(hub);
    start_networking(hub.io.get_executor(), hub.endpoint, hub.net, hub.config);
    answering = async::spawn(hub.io.get_executor(), answer());
    quiet.dial(hub);
    flooder.dial(hub);
    both_connected.get_future().wait();
  }
  // The answering task ends before the hub's context does.
  ~Hub() {
    answering.abort();
    while (!answering.is_finished()) std::this_thread::sleep_for(1ms);
  }

  asio::awaitable<void> answer() {
    int connected = 0;
    for (;;) {
      auto next = hub.events.recv();
      auto event = co_await std::move(next);
      if (!event) co_return;
      if (event->get_if<NetEvent::Connected>() && ++connected == 2) both_connected.set_value();
      auto* m = event->get_if<NetEvent::Message>();
      if (!m) continue;
      if (m->from == quiet.id())
        hub.net->peers().send(quiet.id(), std::move(m->message));
      else
        flood_taken.fetch_add(1);
    }
  }

  // One request from the quiet peer and the hub's reply to it.
  std::chrono::nanoseconds round_trip(uint64_t n) {
    auto trip = [&]() -> asio::awaitable<std::chrono::nanoseconds> {
      auto sent_at = std::chrono::steady_clock::now();
      quiet.net->peers().send(hub.id(), Message::clipboard(std::to_string(n)));
      for (;;) {
        auto next = quiet.events.recv();
        auto event = co_await std::move(next);
        if (!event) co_return std::chrono::nanoseconds::max();
        if (event->get_if<NetEvent::Message>()) co_return std::chrono::steady_clock::now() - sent_at;
      }
    };
    return asio::co_spawn(quiet.io, trip(), asio::use_future).get();
  }
};

// Keeps two large messages on their way to the hub until stopped.
class Flood {
 public:
  explicit Flood(Hub& h) : h_(h) {
    thread_ = std::thread([this] {
      const Message big = large_message();
      uint64_t sent = 0;
      while (!stop_.load()) {
        if (sent - h_.flood_taken.load() >= 2) {
          std::this_thread::sleep_for(200us);
          continue;
        }
        h_.flooder.net->peers().send(h_.hub.id(), big);
        ++sent;
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  Hub& h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double idle_p99_ms = 0;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

void round_trips(benchmark::State& state, bool flooded) {
  Hub h;
  std::optional<Flood> flood;
  if (flooded) {
    flood.emplace(h);
    // The flood is under way before the first trip.
    while (h.flood_taken.load() < 2) std::this_thread::sleep_for(1ms);
  }
  const uint64_t taken_before = h.flood_taken.load();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> trips;
  uint64_t n = 0;
  for (auto _ : state) {
    trips.push_back(h.round_trip(++n));
    // A peer asking now and then, not back to back.
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const uint64_t flooded_in = h.flood_taken.load() - taken_before;
  std::sort(trips.begin(), trips.end());
  auto at = [&](double q) { return ms(trips[std::min(trips.size() - 1, static_cast<size_t>(q * static_cast<double>(trips.size())))]); };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms(trips.back());
  if (!flooded) {
    idle_p99_ms = at(0.99);
  } else {
    state.counters["flood_msgs_per_s"] = static_cast<double>(flooded_in) / seconds;
    if (idle_p99_ms > 0) state.counters["p99_vs_idle"] = at(0.99) / idle_p99_ms;
  }
}

// The yardstick: the flooding peer connected and silent.
void BM_RoundTripBesideIdlePeer(benchmark::State& state) { round_trips(state, false); }
BENCHMARK(BM_RoundTripBesideIdlePeer)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundTripBesideLargeMessages(benchmark::State& state) { round_trips(state, true); }
BENCHMARK(BM_RoundTripBesideLargeMessages)->Iterations(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
