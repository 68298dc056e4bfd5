// Sessions side by side on one computer: a paired peer's request and reply round trip through the
// hub's shared thread (where its sessions and the runtime's handling run) while another paired
// peer floods it with 4 MiB control messages, against the same round trip with that peer idle in
// the same run. Each computer runs on a thread of its own, over QUIC on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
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

// How long the peers may take to have their sessions, and the hub to answer one request or take
// the flood's first messages: far past what any of them takes, short of a hang.
constexpr auto kSessionsLimit = 30s;
constexpr auto kReplyLimit = 10s;

// The hub's side and both peers, connected. The hub's runtime answers the quiet peer's requests
// and counts the flood taken in, on the hub's shared thread.
struct Hub {
  Computer hub{"Hub"}, quiet{"Quiet"}, flooder{"Flooder"};
  std::atomic<uint64_t> flood_taken{0};
  async::TaskHandle answering;
  // Why the peers are not ready for the round trips; empty when they are.
  std::string not_ready;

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
    // Each side has its own session, registered when its handshake ends: the hub's two are not
    // the peers', and a send before its sender's session is registered is refused.
    const auto until = std::chrono::steady_clock::now() + kSessionsLimit;
    auto sessions = [&] {
      return hub.net->peers().is_connected(quiet.id()) && hub.net->peers().is_connected(flooder.id()) &&
             quiet.net->peers().is_connected(hub.id()) && flooder.net->peers().is_connected(hub.id());
    };
    while (!sessions() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!sessions()) not_ready = "the peers and the hub had no sessions with each other within 30 s";
  }
  // The answering task ends before the hub's context does.
  ~Hub() {
    answering.abort();
    while (!answering.is_finished()) std::this_thread::sleep_for(1ms);
  }

  asio::awaitable<void> answer() {
    for (;;) {
      auto next = hub.events.recv();
      auto event = co_await std::move(next);
      if (!event) co_return;
      auto* m = event->get_if<NetEvent::Message>();
      if (!m) continue;
      if (m->from == quiet.id())
        hub.net->peers().send(quiet.id(), std::move(m->message));
      else
        flood_taken.fetch_add(1);
    }
  }

  // One request from the quiet peer and the hub's reply to it: how long it took, or why it failed.
  struct Trip {
    std::chrono::nanoseconds took{};
    std::string failed;
  };
  Trip round_trip(uint64_t n) {
    auto trip = [&]() -> asio::awaitable<Trip> {
      auto sent_at = std::chrono::steady_clock::now();
      if (!quiet.net->peers().send(hub.id(), Message::clipboard(std::to_string(n))))
        co_return Trip{{}, "the quiet peer's request was refused: it has no session with the hub"};
      const auto deadline = clock::now() + kReplyLimit;
      for (;;) {
        auto next = async::timeout_at(deadline, quiet.events.recv());
        auto event = co_await std::move(next);
        if (!event) co_return Trip{{}, "the hub did not answer the quiet peer's request within 10 s"};
        if (!*event) co_return Trip{{}, "the quiet peer's events ended"};
        if ((*event)->get_if<NetEvent::Message>()) co_return Trip{std::chrono::steady_clock::now() - sent_at, {}};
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
        if (!h_.flooder.net->peers().send(h_.hub.id(), big)) {
          refused_ = true;
          return;
        }
        ++sent;
      }
    });
  }
  // Whether a message of the flood was refused: the flooder lost its session.
  bool refused() const { return refused_.load(); }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }

 private:
  Hub& h_;
  std::atomic<bool> stop_{false}, refused_{false};
  std::thread thread_;
};

double idle_p99_ms = 0;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

void round_trips(benchmark::State& state, bool flooded) {
  Hub h;
  if (!h.not_ready.empty()) return state.SkipWithError(h.not_ready.c_str());
  std::optional<Flood> flood;
  if (flooded) {
    flood.emplace(h);
    // The flood is under way before the first trip.
    const auto until = std::chrono::steady_clock::now() + kReplyLimit;
    while (h.flood_taken.load() < 2 && !flood->refused() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    if (h.flood_taken.load() < 2)
      return state.SkipWithError("the hub did not take the flood's first two messages within 10 s");
  }
  const uint64_t taken_before = h.flood_taken.load();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> trips;
  uint64_t n = 0;
  for (auto _ : state) {
    auto trip = h.round_trip(++n);
    if (trip.failed.empty() && flood && flood->refused()) trip.failed = "the flooder's message was refused: it lost its session";
    if (!trip.failed.empty()) {
      state.SkipWithError(trip.failed.c_str());
      break;
    }
    trips.push_back(trip.took);
    // A peer asking now and then, not back to back.
    std::this_thread::sleep_for(1ms);
  }
  if (trips.empty()) return;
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
