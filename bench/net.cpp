// Sending through the network object against a bare push on the same kind of bounded channel,
// and fitting a large roster into one handshake against re-encoding it after every cut.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/async/channel.h"
#include "core/identity.h"
#include "core/json/json.h"
#include "core/log.h"
#include "net/net.h"

namespace {

using namespace marrowvane_core;
using marrowvane_net::Net;
using marrowvane_net::PeerTable;
using marrowvane_net::TrustBook;
using protocol::Message;

// A Net with n registered peers. Each peer has its own bounded message, blob and video channel.
// Each peer's receivers are kept, in the same order as ids, so inboxes[i] drains ids[i] and the
// channels stay open. The event channel is unbounded (SIZE_MAX), so Net never finds it full.
struct Peers {
  std::shared_ptr<Net> net;
  std::vector<std::string> ids;
  std::vector<async::Receiver<marrowvane_net::Outgoing>> inboxes;
  std::vector<async::Receiver<marrowvane_net::Blob>> bulk;
  std::vector<async::Receiver<marrowvane_net::VideoFrame>> video;
  async::Receiver<marrowvane_net::NetEvent> events;

  explicit Peers(size_t n) {
    auto [ev, ev_in] = async::channel<marrowvane_net::NetEvent>(SIZE_MAX);
    events = std::move(ev_in);
    net = Net::new_(identity::Identity::generate().public_key(), std::nullopt, ev);
    for (size_t i = 0; i < n; ++i) {
      // Capacities come from PeerTable, the same ones the bare-channel benchmarks below use, so
      // both sides measure the same kind of channel.
      auto [m, m_in] = async::channel<marrowvane_net::Outgoing>(PeerTable::kMessagesQueued);
      auto [b, b_in] = async::channel<marrowvane_net::Blob>(PeerTable::kBlobsQueued);
      auto [v, v_in] = async::channel<marrowvane_net::VideoFrame>(PeerTable::kFramesQueued);
      ids.push_back(identity::Identity::generate().id());
      net->peers().register_(ids.back(), m, b, v, nullptr, async::Watch<bool>(false), false, {}, false);
      inboxes.push_back(std::move(m_in));
      bulk.push_back(std::move(b_in));
      video.push_back(std::move(v_in));
    }
  }
};

Message pointer_move() {
  Message::MouseMove m{};
  m.seq = 1;
  return Message(m);
}

// Each iteration pushes one message and pops it again. The queue never holds more than one, so
// try_send never meets a full channel.
void BM_BarePush(benchmark::State& state) {
  auto [s, r] = async::channel<Message>(PeerTable::kMessagesQueued);
  Message m = pointer_move();
  for (auto _ : state) {
    s.try_send(m);
    benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_BarePush);

// Sending to ids[3] includes finding that peer among eight. What arrives in inboxes[3] is an
// Outgoing, drained at once to keep the queue from filling.
void BM_SendToOneOfEight(benchmark::State& state) {
  Peers p(8);
  Message m = pointer_move();
  for (auto _ : state) {
    p.net->peers().send(p.ids[3], m);
    benchmark::DoNotOptimize(p.inboxes[3].try_recv());
  }
}
BENCHMARK(BM_SendToOneOfEight);

// Eight separate bare channels, fed and drained in two passes, as the plain-push yardstick for
// BM_BroadcastToEight.
void BM_BarePushToEight(benchmark::State& state) {
  std::vector<async::Sender<Message>> senders;
  std::vector<async::Receiver<Message>> receivers;
  for (int i = 0; i < 8; ++i) {
    auto [s, r] = async::channel<Message>(PeerTable::kMessagesQueued);
    senders.push_back(std::move(s));
    receivers.push_back(std::move(r));
  }
  Message m = pointer_move();
  for (auto _ : state) {
    for (auto& s : senders) s.try_send(m);
    for (auto& r : receivers) benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_BarePushToEight);

// One broadcast reaches every registered peer, and each of the eight inboxes is drained so none
// fills across iterations.
void BM_BroadcastToEight(benchmark::State& state) {
  Peers p(8);
  Message m = pointer_move();
  for (auto _ : state) {
    p.net->peers().broadcast(m);
    for (auto& r : p.inboxes) benchmark::DoNotOptimize(r.try_recv());
  }
}
BENCHMARK(BM_BroadcastToEight);

// 1,000 paired computers, half of them with long relay addresses: well over one handshake.
std::vector<protocol::RosterEntry> big_roster() {
  std::vector<protocol::RosterEntry> r;
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> relay;
    // Only even indices get a relay: 500 of the 1,000 entries. The padding is 100 + i % 50 'x'
    // characters (i = 0 gives 100, i = 48 gives 148), so relay lengths vary and the longest-first
    // order below is not trivial.
    if (i % 2 == 0) relay = "https://relay-" + std::to_string(i) + std::string(100 + i % 50, 'x') + ".example.net/";
    r.push_back({identity::Identity::generate().id(), "Computer " + std::to_string(i), relay, 1'700'000'000'000});
  }
  return r;
}

// This is the measure checked against TrustBook::kRosterBudget: the byte length of the roster
// written as one JSON array with protocol::write_json.
size_t encoded_size(const std::vector<protocol::RosterEntry>& r) {
  json::Writer w;
  w.begin_array();
  for (const auto& e : r) protocol::write_json(w, e);
  w.end_array();
  return w.str().size();
}

// Logging is off so that any log output from fit_roster is kept out of the timing. fit_roster gets
// a fresh copy each round because it takes the roster by non-const reference.
void BM_FitRoster1000(benchmark::State& state) {
  log::set_filter("off");
  auto roster = big_roster();
  for (auto _ : state) {
    auto copy = roster;
    marrowvane_net::fit_roster(copy);
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_FitRoster1000)->Unit(benchmark::kMicrosecond);

// What each fitting round above spends on copying the roster it fits.
void BM_CopyRoster1000(benchmark::State& state) {
  // Subtracting this from BM_FitRoster1000 gives fit_roster's own cost.
  auto roster = big_roster();
  for (auto _ : state) {
    auto copy = roster;
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_CopyRoster1000)->Unit(benchmark::kMicrosecond);

// The yardstick: the same cuts, measuring by encoding the whole roster after each one.
void BM_ReencodeAfterEachCut1000(benchmark::State& state) {
  auto roster = big_roster();
  for (auto _ : state) {
    auto copy = roster;
    std::vector<size_t> relayed;
    for (size_t i = 0; i < copy.size(); ++i)
      if (copy[i].relay) relayed.push_back(i);
    // Relayed entries are sorted longest relay first. stable_sort keeps equal lengths in roster
    // order, so the cuts always follow the same sequence.
    std::stable_sort(relayed.begin(), relayed.end(),
                     [&](size_t a, size_t b) { return copy[a].relay->size() > copy[b].relay->size(); });
    // Each relay is dropped only after a full re-encode shows the roster still over budget. That
    // can mean up to 500 whole-roster encodings per round.
    for (size_t i : relayed) {
      if (encoded_size(copy) <= TrustBook::kRosterBudget) break;
      copy[i].relay.reset();
    }
    while (encoded_size(copy) > TrustBook::kRosterBudget) copy.pop_back();
    benchmark::DoNotOptimize(copy.size());
  }
}
BENCHMARK(BM_ReencodeAfterEachCut1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
