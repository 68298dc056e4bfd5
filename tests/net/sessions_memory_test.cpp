// Whole sessions between computers on the in-memory network with a manual clock: the
// handshake, pointer flushes, refusals and back-off, and two computers dialling each other.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <set>
#include <thread>

#include "core/async/async.h"
#include "core/log.h"
#include "memory_peers.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/pointer_lane.h"
#include "net/rules.h"
#include "net/session.h"
#include "support.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_transport::MemoryNetwork;
using protocol::Message;
using Kind = protocol::Message::Kind;
using testing::drain;

struct Computer {
  std::shared_ptr<NetConfig> config = std::make_shared<NetConfig>(NetConfig{identity::Identity::generate()});
  async::Receiver<NetEvent> events;
  std::shared_ptr<Net> net;
  std::shared_ptr<marrowvane_transport::Endpoint> endpoint;
  std::vector<NetEvent> seen;

  // Every event so far of one kind (all events are kept for later looks).
  template <class E>
  std::vector<E> all() {
    for (auto& e : drain(events)) seen.push_back(std::move(e));
    std::vector<E> out;
    for (auto& e : seen)
      if (auto* p = e.template get_if<E>()) out.push_back(*p);
    return out;
  }
  std::string id() const { return net->id(); }
  void pair_with(const Computer& other) {
    (*config->paired->write())[other.id()] = config::Paired{other.config->device->read()->name};
  }
};

struct Sessions : ::testing::Test {
  asio::io_context ctx;
  marrowvane_test::ManualTime time;
  std::shared_ptr<MemoryNetwork> network = MemoryNetwork::create();
  std::vector<std::unique_ptr<Computer>> computers;

  Computer& make(std::string name) {
    auto c = std::make_unique<Computer>();
    auto [tx, rx] = async::channel<NetEvent>(SIZE_MAX);
    c->events = std::move(rx);
    c->net = Net::new_(c->config->secret_key.public_key(), std::nullopt, std::move(tx));
    {
      auto device = c->config->device->write();
      device->id = c->net->id();
      device->name = std::move(name);
      device->os = device::Os::Linux;
      device->app_version = "1.0.0";
      device->compact_lanes = true;
    }
    marrowvane_transport::TransportSettings s;
    s.max_concurrent_bi = 100;
    s.max_concurrent_uni = 100;
    marrowvane_transport::PublicKey key;
    auto pk = c->config->secret_key.public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    c->endpoint = network->endpoint(key, alpns(), s);
    start_networking(ctx.get_executor(), c->endpoint, c->net, c->config);
    computers.push_back(std::move(c));
    return *computers.back();
  }
  void TearDown() override {
    for (auto& c : computers) marrowvane_transport::testing::run([](auto e) -> asio::awaitable<void> { co_await e->close(); }(c->endpoint));
    poll();
  }
  void poll() { marrowvane_test::poll_until(ctx, [] { return false; }); }
  void advance(std::chrono::milliseconds d) {
    time.clock.advance(d);
    network->advance(d);
    poll();
  }
  void dial(Computer& from, Computer& to) {
    marrowvane_transport::PeerAddr target;
    target.key = to.endpoint->own_key();
    async::spawn(ctx.get_executor(),
                 dial_peer(Dialing(to.id(), from.net), to.id(), from.endpoint, from.config, from.net, target));
  }
  // Alpha and Bravo paired both ways, Alpha having dialled Bravo.
  std::pair<Computer&, Computer&> connected_pair() {
    auto& a = make("Alpha");
    auto& b = make("Bravo");
    a.pair_with(b);
    b.pair_with(a);
    dial(a, b);
    poll();
    return {a, b};
  }
};

TEST_F(Sessions, PairedComputersConnectMergePointerMovesAndEnd) {
  auto [a, b] = connected_pair();
  ASSERT_EQ(a.all<NetEvent::Connected>().size(), 1u);
  ASSERT_EQ(b.all<NetEvent::Connected>().size(), 1u);
  EXPECT_EQ(a.all<NetEvent::Connected>()[0].device.name, "Bravo");
  EXPECT_EQ(a.net->dials().backoff(b.id()), std::nullopt);

  // The first move of a burst leaves at once; the rest of its window goes out as one, the
  // latest, when the window ends; each numbered in turn from 1.
  for (int x : {1, 2, 3}) {
    Message::MouseMove m{};
    m.x = x;
    a.net->peers().send(b.id(), Message(m));
  }
  poll();
  advance(4ms);
  Message::MouseMove later{};
  later.x = 4;
  a.net->peers().send(b.id(), Message(later));
  advance(4ms);
  std::vector<std::pair<int32_t, uint64_t>> moves;
  for (auto& m : b.all<NetEvent::Message>())
    if (auto* p = m.message.get_if<Kind::MouseMove>()) moves.emplace_back(p->x, p->seq);
  EXPECT_EQ(moves, (std::vector<std::pair<int32_t, uint64_t>>{{1, 1}, {3, 2}, {4, 3}}));

  a.net->peers().disconnect(b.id());
  poll();
  auto a_end = a.all<NetEvent::Disconnected>();
  auto b_end = b.all<NetEvent::Disconnected>();
  ASSERT_EQ(a_end.size(), 1u);
  ASSERT_EQ(b_end.size(), 1u);
  EXPECT_EQ(a_end[0].reason, "replaced");
  EXPECT_FALSE(a.net->peers().is_connected(b.id()));
  EXPECT_FALSE(b.net->peers().is_connected(a.id()));
}

// The log names a computer as the window does: with its key beside a namesake (another paired
// computer, or this one), and by the name it took during the session when it ends.
TEST_F(Sessions, LogLinesTellNamesakesApartAndFollowARename) {
  marrowvane_core::log::Capture log;
  auto& a = make("Alpha");
  auto& b = make("Bravo");
  auto& twin = make("bravo");
  auto& same = make("Alpha");
  for (Computer* other : {&b, &twin, &same}) {
    a.pair_with(*other);
    other->pair_with(a);
    dial(a, *other);
  }
  poll();
  auto has = [&](const std::string& line) {
    for (const auto& r : log.records())
      if (r.message == line) return true;
    return false;
  };
  const std::string b_key = device::with_key("Bravo", b.id());
  EXPECT_TRUE(has("connected to " + b_key + " (Linux)"));
  EXPECT_TRUE(has("connected to " + device::with_key("bravo", twin.id()) + " (Linux)"));
  EXPECT_TRUE(has("connected to " + device::with_key("Alpha", same.id()) + " (Linux)"));
  // On Bravo's side Alpha has no namesake among what Bravo knows.
  EXPECT_TRUE(has("connected to Alpha (Linux)"));

  b.config->device->write()->name = "Charlie";
  b.net->peers().broadcast(Message(device::DeviceInfo(*b.config->device->read())));
  poll();
  a.net->peers().disconnect(b.id());
  poll();
  bool renamed = false;
  for (const auto& r : log.records()) renamed |= r.message.starts_with("disconnected from Charlie: ");
  EXPECT_TRUE(renamed);
}

// A change to a computer's record reaches a peer whatever moment of the handshake it falls on:
// one made before the session is in the peer table misses the broadcast that carries it.
TEST_F(Sessions, ARecordChangedAtAnyStepOfTheHandshakeReachesThePeer) {
  auto step = [&] {
    ctx.restart();
    return ctx.poll_one() > 0;
  };
  size_t steps = 0;
  {
    auto& a = make("Alpha");
    auto& b = make("Bravo");
    a.pair_with(b);
    b.pair_with(a);
    dial(a, b);
    while ((a.all<NetEvent::Connected>().empty() || b.all<NetEvent::Connected>().empty()) && step()) ++steps;
    ASSERT_EQ(b.all<NetEvent::Connected>().size(), 1u);
  }
  for (size_t k = 0; k <= steps; ++k) {
    auto& a = make("Alpha");
    auto& b = make("Bravo");
    a.pair_with(b);
    b.pair_with(a);
    dial(a, b);
    for (size_t i = 0; i < k && step(); ++i) {
    }
    // What a core does when a window attaches: change the record, broadcast it.
    b.config->device->write()->takes_screen = true;
    b.net->peers().broadcast(Message(device::DeviceInfo(*b.config->device->read())));
    poll();
    std::optional<device::DeviceInfo> known;
    a.all<NetEvent::Connected>();
    for (auto& e : a.seen) {
      if (auto* c = e.get_if<NetEvent::Connected>()) known = c->device;
      if (auto* m = e.get_if<NetEvent::Message>())
        if (auto* d = m->message.get_if<Kind::DeviceInfo>(); d && m->from == b.id()) known = *d;
    }
    ASSERT_TRUE(known) << "not connected when changed after step " << k;
    EXPECT_TRUE(known->takes_screen) << "changed after step " << k << " of " << steps;
  }
}

TEST_F(Sessions, AStrangerIsTurnedAwayAndTheDialBacksOff) {
  auto& a = make("Alpha");
  auto& b = make("Bravo");
  a.pair_with(b);
  dial(a, b);
  poll();
  auto failed = a.all<NetEvent::AuthFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].recheck);
  EXPECT_FALSE(failed[0].by_us);
  EXPECT_NE(failed[0].text.find("not paired"), std::string::npos) << failed[0].text;
  auto turned = b.all<NetEvent::AuthFailed>();
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_TRUE(turned[0].by_us);
  ASSERT_TRUE(a.net->dials().backoff(b.id()));
  EXPECT_EQ(a.net->dials().backoff(b.id())->delay, 3s);
  EXPECT_TRUE(a.all<NetEvent::Connected>().empty());

  // Once paired on both sides the next dial connects; the back-off goes when that session
  // ends without a fault.
  b.pair_with(a);
  dial(a, b);
  poll();
  EXPECT_EQ(a.all<NetEvent::Connected>().size(), 1u);
  EXPECT_TRUE(a.net->dials().backoff(b.id()));
  a.net->peers().disconnect(b.id());
  poll();
  EXPECT_EQ(a.net->dials().backoff(b.id()), std::nullopt);
}

TEST_F(Sessions, ARefusedDialBacksOffAndDoubles) {
  auto& a = make("Alpha");
  auto& b = make("Bravo");
  a.pair_with(b);
  b.pair_with(a);
  std::vector<clock::Duration> delays;
  for (int i = 0; i < 3; ++i) {
    network->refuse_next_dial(b.endpoint->own_key(), Error("unreachable"));
    dial(a, b);
    poll();
    ASSERT_TRUE(a.net->dials().backoff(b.id()));
    delays.push_back(a.net->dials().backoff(b.id())->delay);
  }
  EXPECT_EQ(delays, (std::vector<clock::Duration>{3s, 6s, 12s}));
  EXPECT_TRUE(a.all<NetEvent::Connected>().empty());
}

// A session asked to prove its link (after a sleep or a network change) carries on when the
// peer answers; when the peer's side has gone silent it ends within the wait, earns no back-off,
// and asks for a dial at once.
TEST_F(Sessions, AProbedSessionCarriesOnWhenAnsweredAndEndsWhenNot) {
  auto [a, b] = connected_pair();
  ASSERT_TRUE(a.net->peers().is_connected(b.id()));
  marrowvane_transport::PathInfo direct;
  direct.remote.addr = marrowvane_transport::SocketAddr::parse("192.168.1.9:24800").value();
  direct.selected = true;
  direct.rtt = std::chrono::milliseconds(4);
  network->set_paths(*a.net->peers().connection_of(b.id()), {direct});
  advance(kPathInterval);
  a.all<NetEvent::PathChanged>();
  const size_t paths_before = a.seen.size();
  a.net->peers().probe_all();
  poll();
  advance(kProbeWait * 2);
  EXPECT_FALSE(a.net->peers().in_doubt(b.id()));
  {
    std::vector<bool> doubts;
    for (auto& e : a.all<NetEvent::LinkInDoubt>()) doubts.push_back(e.in_doubt);
    EXPECT_EQ(doubts, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(a.net->peers().is_connected(b.id()));
  EXPECT_TRUE(b.net->peers().is_connected(a.id()));
  EXPECT_TRUE(a.all<NetEvent::Disconnected>().empty());
  // The path is never shown as lost while the ping is out: streams that go by it carry on.
  for (size_t i = paths_before; i < a.seen.size(); ++i)
    if (auto* p = a.seen[i].get_if<NetEvent::PathChanged>()) EXPECT_EQ(p->link.direct, std::optional<bool>(true));

  network->silence(*b.net->peers().connection_of(a.id()));
  auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
  a.net->dials().set_waker(waker);
  a.net->peers().probe_all();
  poll();
  advance(kProbeWait - std::chrono::milliseconds(100));
  EXPECT_TRUE(a.net->peers().is_connected(b.id()));
  EXPECT_TRUE(a.net->peers().in_doubt(b.id())) << "in doubt from the moment the ping left";
  advance(std::chrono::milliseconds(200));
  EXPECT_FALSE(a.net->peers().is_connected(b.id()));
  auto ended = a.all<NetEvent::Disconnected>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "connection lost: no answer within 1000 ms");
  EXPECT_EQ(a.net->dials().backoff(b.id()), std::nullopt);
  EXPECT_GE(waker.queued(), 1u);
}

// After a sleep longer than a quiet session lives, the woken computer ends its session and dials
// again as soon as that session is over, whichever of the two usually dials. The clock stands
// still here: every round is one that the dial book asked for, none is the next tick.
TEST_F(Sessions, AfterALongSleepTheWokenComputerDialsAgainAsItsSessionEnds) {
  for (const bool dialler_sleeps : {true, false}) {
    SCOPED_TRACE(dialler_sleeps ? "the computer that dials slept" : "the other slept");
    auto [a, b] = connected_pair();
    Computer& sleeper = (a.id() < b.id()) == dialler_sleeps ? a : b;
    Computer& other = &sleeper == &a ? b : a;
    ASSERT_TRUE(sleeper.net->peers().is_connected(other.id()));
    auto [waker, wakes] = async::channel<std::monostate>(SIZE_MAX);
    sleeper.net->dials().set_waker(waker);
    const DialStarter start = dial_starter(ctx.get_executor(), sleeper.endpoint, sleeper.config, sleeper.net);
    sleeper.net->came_back({other.id()}, transport_config().idle_timeout + 1s);
    for (int round = 0; round < 8 && !drain(wakes).empty(); ++round) {
      dial_round(*sleeper.config, sleeper.net, start);
      poll();
    }
    EXPECT_TRUE(sleeper.net->peers().is_connected(other.id()));
    EXPECT_TRUE(other.net->peers().is_connected(sleeper.id()));
    EXPECT_EQ(sleeper.all<NetEvent::Disconnected>().size(), 1u);
    EXPECT_EQ(sleeper.all<NetEvent::Connected>().size(), 2u) << "a new session, not the old one kept";
  }
}

// A dial that found no address to try earns no back-off, so the sighting that brings the
// first address dials at once; a dial that reached nothing still backs off.
TEST_F(Sessions, ADialWithoutAnyAddressEarnsNoBackoff) {
  auto& a = make("Alpha");
  auto& b = make("Bravo");
  a.pair_with(b);
  b.pair_with(a);
  network->refuse_next_dial(b.endpoint->own_key(), marrowvane_transport::no_address());
  dial(a, b);
  poll();
  EXPECT_EQ(a.net->dials().backoff(b.id()), std::nullopt);
  network->refuse_next_dial(b.endpoint->own_key(), Error("no answer", ErrorKind::TimedOut));
  dial(a, b);
  poll();
  ASSERT_TRUE(a.net->dials().backoff(b.id()));
  EXPECT_EQ(a.net->dials().backoff(b.id())->delay, 3s);
}

TEST_F(Sessions, DiallingEachOtherAtOnceKeepsOneSessionOnBothSides) {
  // Each side says once that it connected.
  marrowvane_core::log::Capture log;
  auto& a = make("Alpha");
  auto& b = make("Bravo");
  a.pair_with(b);
  b.pair_with(a);
  dial(a, b);
  dial(b, a);
  poll();
  advance(4ms);
  EXPECT_TRUE(a.net->peers().is_connected(b.id()));
  EXPECT_TRUE(b.net->peers().is_connected(a.id()));
  // Both ends keep the same connection (the lower id's): it carries messages both ways, once.
  a.net->peers().send(b.id(), Message::clipboard("from a"));
  b.net->peers().send(a.id(), Message::clipboard("from b"));
  poll();
  auto texts = [](Computer& c) {
    std::vector<std::string> out;
    for (auto& m : c.all<NetEvent::Message>())
      if (m.message.kind() == Kind::Clipboard) out.push_back(m.from);
    return out;
  };
  EXPECT_EQ(texts(b), std::vector<std::string>{a.id()});
  EXPECT_EQ(texts(a), std::vector<std::string>{b.id()});
  // A replaced session ends without a Disconnected event; the kept ones never ended.
  EXPECT_TRUE(a.all<NetEvent::Disconnected>().empty());
  EXPECT_TRUE(b.all<NetEvent::Disconnected>().empty());
  auto count = [&](std::string_view start) {
    size_t n = 0;
    for (const auto& r : log.records()) n += r.message.starts_with(start);
    return n;
  };
  EXPECT_EQ(count("connected to Bravo ("), 1u);
  EXPECT_EQ(count("connected to Alpha ("), 1u);
}

// Two computers that dial each other at about the same moment make two sessions, and the one
// the lower id dialled replaces the other on both sides. Whatever either sends meanwhile, on the
// session about to be replaced or on the one that replaces it, arrives once, at every moment
// the second dial may start.
TEST_F(Sessions, WhatIsSentWhileTwoCrossingSessionsSettleArrivesOnce) {
  // Each session takes some 180 steps to reach both sides; the second dial starts with the first,
  // while it is on its way, just after it arrived, and well after.
  for (int offset : {0, 5, 40, 120, 180, 200, 260}) {
    SCOPED_TRACE("the second dial starts after " + std::to_string(offset) + " steps");
    auto& a = make("Alpha");
    auto& b = make("Bravo");
    a.pair_with(b);
    b.pair_with(a);
    Computer& lo = a.id() < b.id() ? a : b;
    Computer& hi = a.id() < b.id() ? b : a;
    dial(hi, lo);
    std::multiset<std::string> sent_to_lo, sent_to_hi;
    for (int step = 0; step < offset + 300; ++step) {
      if (step == offset) dial(lo, hi);
      const std::string text = std::to_string(step);
      if (step % 4 == 0 && hi.net->peers().send(lo.id(), Message::clipboard("to lo " + text)))
        sent_to_lo.insert("to lo " + text);
      if (step % 4 == 2 && lo.net->peers().send(hi.id(), Message::clipboard("to hi " + text)))
        sent_to_hi.insert("to hi " + text);
      ctx.restart();
      ctx.poll_one();
    }
    poll();
    advance(kSettleWait);
    auto got = [](Computer& c) {
      std::multiset<std::string> out;
      for (auto& m : c.all<NetEvent::Message>())
        if (auto* t = m.message.get_if<Kind::Clipboard>()) out.insert(*t);
      return out;
    };
    ASSERT_FALSE(sent_to_lo.empty());
    EXPECT_EQ(got(lo), sent_to_lo);
    EXPECT_EQ(got(hi), sent_to_hi);
    EXPECT_TRUE(lo.net->peers().is_connected(hi.id()));
    EXPECT_TRUE(hi.net->peers().is_connected(lo.id()));
    EXPECT_TRUE(lo.all<NetEvent::Disconnected>().empty());
    EXPECT_TRUE(hi.all<NetEvent::Disconnected>().empty());
    for (auto* c : {&lo, &hi})
      marrowvane_transport::testing::run([](auto e) -> asio::awaitable<void> { co_await e->close(); }(c->endpoint));
    poll();
  }
}

Message move_to(int x) {
  Message::MouseMove m{};
  m.x = x;
  return Message(m);
}

TEST_F(Sessions, AMoveWaitsBehindWhatIsQueuedForTheSessionElseLeavesAtOnce) {
  auto [a, b] = connected_pair();
  auto connection = a.net->peers().connection_of(b.id());
  ASSERT_TRUE(connection);
  // A session of the test's own over the same connection, whose queue nobody reads.
  testing::FakeSession session;
  auto lane = std::make_shared<PointerLane>(connection, DatagramMode::Compact, session.stop);
  const std::string id(64, 'f');
  ASSERT_TRUE(a.net->peers().register_(id, session.messages, session.bulk, session.video, connection, session.stop, false,
                               link_of(*connection), false, lane)
                  .registered);
  a.net->peers().send(id, Message(Message::Key{}));
  a.net->peers().send(id, move_to(1));
  std::vector<Kind> queued;
  for (auto& m : session.sent()) queued.push_back(m.kind());
  EXPECT_EQ(queued, (std::vector<Kind>{Kind::Key, Kind::MouseMove}));
  // The session is done with both (reading them ended their tickets): the next move leaves
  // without it, numbered first.
  a.net->peers().send(id, move_to(2));
  EXPECT_TRUE(session.sent().empty());
  poll();
  std::vector<std::pair<int32_t, uint64_t>> moves;
  for (auto& m : b.all<NetEvent::Message>())
    if (auto* p = m.message.get_if<Kind::MouseMove>()) moves.emplace_back(p->x, p->seq);
  EXPECT_EQ(moves, (std::vector<std::pair<int32_t, uint64_t>>{{2, 1}}));
}

TEST_F(Sessions, ThePointerLaneSendsOnlyTheFirstMoveOfAQuietBurst) {
  auto [a, b] = connected_pair();
  auto connection = a.net->peers().connection_of(b.id());
  ASSERT_TRUE(connection);
  async::Watch<bool> replaced(false);
  auto lane = std::make_shared<PointerLane>(connection, DatagramMode::Compact, replaced);
  EXPECT_FALSE(lane->send_first(Message(Message::Key{})));
  EXPECT_TRUE(lane->send_first(move_to(1)));
  EXPECT_FALSE(lane->send_first(move_to(2))) << "the window is open";
  advance(4ms);
  {
    auto ticket = lane->queue_ticket();
    EXPECT_FALSE(lane->send_first(move_to(3))) << "a message is in the session's hands";
  }
  lane->merge(move_to(4));
  EXPECT_FALSE(lane->send_first(move_to(5))) << "a move waits for the session";
  {
    auto waiting = lane->take_waiting();
    ASSERT_EQ(waiting.messages.size(), 1u);
    EXPECT_EQ(waiting.messages[0].get_if<Kind::MouseMove>()->seq, 2u);
    EXPECT_FALSE(lane->send_first(move_to(5))) << "the session's flush is in hand";
  }
  EXPECT_TRUE(lane->send_first(move_to(6)));
  advance(4ms);
  replaced.set(true);
  EXPECT_FALSE(lane->send_first(move_to(7)));
  replaced.set(false);
  lane->close();
  EXPECT_FALSE(lane->send_first(move_to(8)));
  poll();
  std::vector<std::pair<int32_t, uint64_t>> moves;
  for (auto& m : b.all<NetEvent::Message>())
    if (auto* p = m.message.get_if<Kind::MouseMove>()) moves.emplace_back(p->x, p->seq);
  EXPECT_EQ(moves, (std::vector<std::pair<int32_t, uint64_t>>{{1, 1}, {6, 3}}));
}

TEST_F(Sessions, ATicketCountsOnceHoweverMovedAndKeepsItsLaneUntilItEnds) {
  auto [a, b] = connected_pair();
  auto connection = a.net->peers().connection_of(b.id());
  ASSERT_TRUE(connection);
  async::Watch<bool> replaced(false);
  auto lane = std::make_shared<PointerLane>(connection, DatagramMode::Compact, replaced);
  std::weak_ptr<PointerLane> weak = lane;
  {
    auto first = lane->queue_ticket();
    PointerLane::Ticket moved = std::move(first);
    PointerLane::Ticket second = lane->queue_ticket();
    second = std::move(moved);  // second's own ticket ends here
    EXPECT_FALSE(lane->send_first(move_to(1))) << "one ticket is still out";
  }
  EXPECT_TRUE(lane->send_first(move_to(2))) << "every ticket ended, however moved";
  auto held = lane->queue_ticket();
  lane.reset();
  EXPECT_FALSE(weak.expired()) << "a ticket out keeps its lane";
  { auto last = std::move(held); }
  EXPECT_TRUE(weak.expired());
}

// A message large enough to be decoded away from the shared thread still reaches the runtime
// between the messages sent before and after it.
TEST_F(Sessions, ALargeMessageKeepsItsPlaceAmongTheSmallOnes) {
  auto [a, b] = connected_pair();
  const std::string large(300'000, 'x');
  for (const std::string& text : {std::string("before"), large, std::string("after")})
    a.net->peers().send(b.id(), Message::clipboard(text));
  std::vector<std::string> texts;
  // The decoding thread hands its result back from outside the test's context.
  for (int i = 0; i < 10'000 && texts.size() < 3; ++i) {
    poll();
    for (auto& m : b.all<NetEvent::Message>())
      if (auto* t = m.message.get_if<Kind::Clipboard>(); t && texts.size() < 3) texts.push_back(*t);
    if (texts.size() < 3) {
      texts.clear();
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "before");
  EXPECT_EQ(texts[1], large);
  EXPECT_EQ(texts[2], "after");
}

}  // namespace
}  // namespace marrowvane_net
