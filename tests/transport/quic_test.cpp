// What only the QUIC endpoint does: key pinning and ALPN in the TLS handshake, the send
// scheduler, the extra transport, hostile packets, and real peers in another process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <mutex>

#include "core/log.h"
#include "tests/transport/helpers.h"
#include "tests/transport/pipe_transport.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

QuicConfig config(std::vector<std::string> alpns = {"marrowvane/4"}) {
  QuicConfig c;
  c.secret_key = new_seed();
  c.alpns = std::move(alpns);
  return c;
}

TEST(QuicEndpoint, ADialToTheWrongKeyFailsAndNeverBecomesAConnection) {
  auto a = bind_quic(config()).value();
  auto b = bind_quic(config()).value();
  run([&]() -> asio::awaitable<void> {
    // An arrival that the dialer broke off before it was taken is never handed out: the wait
    // for one gives up after a while.
    auto serve = [&]() -> asio::awaitable<bool> {
      auto inc = co_await (b->accept() || sleep_for(3s));
      if (inc.index() != 0 || !std::get<0>(inc)) co_return false;
      auto op = (*std::get<0>(inc))->complete();
      auto c = co_await std::move(op);
      co_return c.has_value();
    };
    // A's endpoint has seen b's certificate before the dial that names another key.
    PeerAddr right;
    right.key = b->own_key();
    right.direct.push_back(b->local_addresses().at(0));
    auto first = a->connect(right, "marrowvane/4");
    auto first_served = serve();
    auto [known, known_served] = co_await (std::move(first) && std::move(first_served));
    CO_ASSERT(known && known_served);
    EXPECT_EQ((*known)->remote_key(), b->own_key());

    PeerAddr wrong = right;
    wrong.key = *public_key_of(new_seed());
    auto dial = a->connect(wrong, "marrowvane/4");
    auto srv = serve();
    auto [r, served] = co_await (std::move(dial) && std::move(srv));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PermissionDenied);
    EXPECT_NE(r.error().message().find("instead of the dialled"), std::string::npos) << r.error().message();
    EXPECT_FALSE(served) << "the server counted a connection the dialer refused";
  }());
}

TEST(QuicEndpoint, AnUnknownAlpnIsRefusedWithTheTlsAlert) {
  auto a = bind_quic(config()).value();
  auto b = bind_quic(config({"marrowvane/3"})).value();
  run([&]() -> asio::awaitable<void> {
    PeerAddr to;
    to.key = b->own_key();
    to.direct.push_back(b->local_addresses().at(0));
    auto r = co_await a->connect(to, "marrowvane/4");
    CO_ASSERT(!r);
    EXPECT_TRUE(is_alpn_refusal(r.error())) << r.error().message();
  }());
}

TEST(QuicEndpoint, AnArrivalShowsItsAddressFirstAndItsKeyAfterTheHandshake) {
  auto p = Pair::make(Kind::Quic, {}, {}, {"marrowvane/4", "marrowvane/3"});
  run([&]() -> asio::awaitable<void> {
    auto dial = p.a->connect(p.b_addr, "marrowvane/4");
    auto arrive = [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
      auto inc = co_await p.b->accept();
      if (!inc) co_return marrowvane_core::fail("no arrival");
      // Known before the handshake completes, so admission can refuse early.
      auto from = (*inc)->remote_address();
      EXPECT_EQ(from.kind, RemoteAddr::Kind::Direct);
      EXPECT_EQ(from.addr, p.a->local_addresses().at(0));
      auto op = (*inc)->complete();
      co_return co_await std::move(op);
    };
    auto acc = arrive();
    auto [ca, cb] = co_await (std::move(dial) && std::move(acc));
    CO_ASSERT_OK(ca);
    CO_ASSERT_OK(cb);
    EXPECT_EQ((*cb)->remote_key(), p.a->own_key());
    EXPECT_EQ((*cb)->alpn(), "marrowvane/4");
    auto path = (*ca)->selected_path();
    CO_ASSERT(path.has_value());
    EXPECT_EQ(path->remote.addr, p.b->local_addresses().at(0));
    EXPECT_GT(path->rtt.count(), 0);
    EXPECT_LT(path->rtt, std::chrono::microseconds(1'000'000));
  }());
}

TEST(QuicEndpoint, RefusingAnArrivalEndsTheDial) {
  auto p = Pair::make(Kind::Quic);
  run([&]() -> asio::awaitable<void> {
    auto dial = p.a->connect(p.b_addr, "marrowvane/4");
    auto refuse = [&]() -> asio::awaitable<void> {
      auto inc = co_await p.b->accept();
      if (inc) (*inc)->refuse(0, "busy");
    };
    auto ref = refuse();
    auto r = co_await (std::move(dial) && std::move(ref));
    if (!r) co_return;
    // The handshake may finish before the refusal is made (a loaded machine schedules the
    // acceptor late); the dialler then learns of it as the connection's end.
    auto why = co_await ((*r)->closed() || sleep_for(10s));
    CO_ASSERT(why.index() == 0);
    auto& reason = std::get<0>(why);
    CO_ASSERT_OK(reason);
    EXPECT_EQ(reason->kind, CloseKind::ApplicationClosed);
    EXPECT_EQ(reason->reason, "busy");
  }());
}

TEST(QuicEndpoint, HigherPriorityStreamsAreSentFirst) {
  TransportSettings sb;
  sb.max_concurrent_uni = 2;
  sb.receive_window = 64 << 20;
  auto p = Pair::make(Kind::Quic, {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto low = co_await c->a->open_uni();
    auto high = co_await c->a->open_uni();
    CO_ASSERT_OK(low);
    CO_ASSERT_OK(high);
    (*low)->set_priority(std::numeric_limits<int32_t>::min());
    (*high)->set_priority(0);
    // Announce both streams so the reader knows which is which.
    CO_ASSERT_OK(co_await (*low)->write_all(bytes_of("L")));
    CO_ASSERT_OK(co_await (*high)->write_all(bytes_of("H")));
    std::vector<char> finished;
    std::mutex mu;
    auto drain_one = [&]() -> asio::awaitable<void> {
      auto in = co_await c->b->accept_uni();
      if (!in) co_return;
      auto tag = co_await (*in)->read_exact(1);
      if (!tag) co_return;
      for (;;) {
        auto chunk = co_await (*in)->read_chunk(1 << 20);
        if (!chunk || !*chunk) break;
      }
      std::lock_guard lk(mu);
      finished.push_back(static_cast<char>((*tag)[0]));
    };
    auto write_then_finish = [](SendStream& s, std::vector<Bytes> chunks) -> asio::awaitable<void> {
      auto op = s.write_chunks(std::move(chunks));
      EXPECT_TRUE(co_await std::move(op));
      s.finish();
    };
    // Both streams' bytes are made first, so the two writes reach the endpoint back to back:
    // the low one must not be half sent before the high one is even queued.
    auto chunks_of = [](size_t n) {
      std::vector<Bytes> chunks;
      for (size_t i = 0; i < n; ++i) chunks.push_back(pattern(1 << 20));
      return chunks;
    };
    auto low_chunks = chunks_of(12), high_chunks = chunks_of(1);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, write_then_finish(**low, std::move(low_chunks)), asio::detached);
    asio::co_spawn(ex, write_then_finish(**high, std::move(high_chunks)), asio::detached);
    auto r1 = drain_one();
    auto r2 = drain_one();
    co_await (std::move(r1) && std::move(r2));
    CO_ASSERT(finished.size() == 2);
    EXPECT_EQ(finished[0], 'H');
  }());
}

TEST(QuicEndpoint, CongestionControlComesFromTheEnvironment) {
  struct Case {
    const char* value;
    Congestion expected;
    bool warns;
  };
  for (auto c : {Case{nullptr, Congestion::Bbr, false}, Case{"cubic", Congestion::Cubic, false},
                 Case{"newreno", Congestion::NewReno, false}, Case{"bbr", Congestion::Bbr, false},
                 Case{"Cubic", Congestion::Bbr, true}, Case{" cubic", Congestion::Bbr, true},
                 Case{"\xff\xfe", Congestion::Bbr, false}}) {
    if (c.value)
      setenv("MARROWVANE_CONGESTION", c.value, 1);
    else
      unsetenv("MARROWVANE_CONGESTION");
    marrowvane_core::log::Capture cap;
    EXPECT_EQ(congestion_from_env(), c.expected) << (c.value ? c.value : "(unset)");
    std::string warning = fmt::format("MARROWVANE_CONGESTION={} is not cubic, newreno or bbr; using bbr", c.value ? c.value : "");
    EXPECT_EQ(cap.contains(warning), c.warns) << (c.value ? c.value : "(unset)");
  }
  unsetenv("MARROWVANE_CONGESTION");
  // Every controller carries a connection.
  for (auto cc : {Congestion::Cubic, Congestion::NewReno, Congestion::Bbr}) {
    TransportSettings s;
    s.congestion = cc;
    auto p = Pair::make(Kind::Quic, s, s);
    run([&]() -> asio::awaitable<void> {
      auto c = co_await connect_pair(p);
      CO_ASSERT_OK(c);
      auto bi = co_await c->a->open_bi();
      CO_ASSERT_OK(bi);
      auto data = pattern(200000);
      CO_ASSERT_OK(co_await bi->send->write_all(data));
      auto in = co_await c->b->accept_bi();
      CO_ASSERT_OK(in);
      auto got = co_await in->recv->read_exact(data.size());
      CO_ASSERT_OK(got);
      EXPECT_TRUE(*got == data) << congestion_name(cc);
    }());
  }
}

struct PipePair {
  std::shared_ptr<PipeTransport> ta, tb;
  std::shared_ptr<Endpoint> a, b;
  explicit PipePair(std::chrono::milliseconds delay = {}, TransportSettings settings = {})
      : ta(std::make_shared<PipeTransport>("cable-a", delay)), tb(std::make_shared<PipeTransport>("cable-b", delay)) {
    PipeTransport::join(*ta, *tb);
    auto ca = config(), cb = config();
    ca.settings = cb.settings = settings;
    ca.bind.reset();
    cb.bind.reset();
    ca.extra = ta;
    cb.extra = tb;
    a = bind_quic(ca).value();
    b = bind_quic(cb).value();
  }
  // The two endpoints, b reached by its key over the cable.
  Pair pair() const {
    Pair p{Kind::Quic, nullptr, a, b, {}};
    p.b_addr.key = b->own_key();
    p.b_addr.extra.push_back("cable-b");
    return p;
  }
};

TEST(QuicEndpoint, TheExtraTransportCarriesWholeConnections) {
  PipePair pp;
  EXPECT_TRUE(pp.a->local_addresses().empty());
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    EXPECT_EQ(c->b->remote_address().kind, RemoteAddr::Kind::Extra);
    EXPECT_EQ(c->b->remote_address().extra, "cable-a");
    auto path = c->a->selected_path();
    CO_ASSERT(path.has_value());
    EXPECT_EQ(path->remote.extra, "cable-b");
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(100000);
    CO_ASSERT_OK(co_await bi->send->write_all(data));
    auto in = co_await c->b->accept_bi();
    CO_ASSERT_OK(in);
    auto got = co_await in->recv->read_exact(data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
    CO_ASSERT_OK(c->b->send_datagram(bytes_of("over the cable")));
    auto d = co_await c->a->read_datagram();
    CO_ASSERT_OK(d);
    EXPECT_EQ(text_of(*d), "over the cable");
  }());
}

// The pipe loses nothing, so every datagram of a burst larger than the congestion window must
// arrive: ones held back by congestion control or pacing wait their turn instead of being dropped.
TEST(QuicEndpoint, ABurstOfDatagramsOnALosslessPathAllArrive) {
  // A slow cable makes the pacer hold packets back for milliseconds.
  PipePair pp(20ms);
  pp.ta->record_ = pp.tb->record_ = false;
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto size = c->a->max_datagram_size();
    CO_ASSERT(size.has_value());
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
      auto d = pattern(*size, static_cast<uint8_t>(i));
      d[0] = static_cast<uint8_t>(i);
      CO_ASSERT_OK(c->a->send_datagram(std::move(d)));
    }
    std::vector<bool> seen(kCount);
    for (int i = 0; i < kCount; ++i) {
      auto d = co_await (c->b->read_datagram() || sleep_for(10s));
      CO_ASSERT(d.index() == 0);
      auto& got = std::get<0>(d);
      CO_ASSERT_OK(got);
      CO_ASSERT(got->size() == *size);
      seen[(*got)[0]] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount);
  }());
}

// In a datagram ping-pong each answer carries the acknowledgement of the datagram it answers:
// neither side sends a packet for an acknowledgement alone, which would wake the other side's
// thread for nothing every few round trips. Only rounds quicker than the acknowledgement timer's
// delay count: in a slower one (a loaded machine) the timer may rightly send the acknowledgement
// before the answer is written.
TEST(QuicEndpoint, DatagramsAnsweredOneByOneCarryTheirAcknowledgements) {
  TransportSettings quiet;
  quiet.keep_alive = 0ms;
  auto p = Pair::make(Kind::Quic, quiet, quiet);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    // The handshake's last packets settle first.
    co_await sleep_for(100ms);
    constexpr int kRounds = 400;
    constexpr auto kQuick = 800us;  // under the acknowledgement timer's delay
    auto echo = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto d = co_await c->b->read_datagram();
        CO_ASSERT_OK(d);
        CO_ASSERT_OK(c->b->send_datagram(std::move(*d)));
      }
    };
    int quick = 0;
    uint64_t extra_a = 0, extra_b = 0;
    auto ping = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        const auto sent_a = c->a->stats().datagrams_sent, sent_b = c->b->stats().datagrams_sent;
        const auto start = std::chrono::steady_clock::now();
        CO_ASSERT_OK(c->a->send_datagram(Bytes(64, static_cast<uint8_t>(i))));
        auto d = co_await (c->a->read_datagram() || sleep_for(5s));
        CO_ASSERT(d.index() == 0);
        CO_ASSERT_OK(std::get<0>(d));
        EXPECT_EQ(std::get<0>(d)->at(0), static_cast<uint8_t>(i));
        if (std::chrono::steady_clock::now() - start >= kQuick) continue;
        ++quick;
        // The ping, and the answer.
        extra_a += c->a->stats().datagrams_sent - sent_a - 1;
        extra_b += c->b->stats().datagrams_sent - sent_b - 1;
      }
    };
    co_await (echo() && ping());
    if (quick < 40) {
      // Too loaded a machine to tell: say so rather than pass.
      GTEST_MESSAGE_(fmt::format("only {} quick rounds", quick).c_str(), ::testing::TestPartResult::kSkip);
      co_return;
    }
    // A stray one may still leave when a thread stalls at the wrong moment; every fourth round
    // or so did before.
    const auto allowed = static_cast<uint64_t>(quick / 20 + 2);
    EXPECT_LE(extra_a, allowed) << quick << " quick rounds";
    EXPECT_LE(extra_b, allowed) << quick << " quick rounds";
  }());
}

// A pass that ends on pacing leaves the connection unable to send for a moment while its
// congestion window has room: datagrams sent in that moment wait for the pacer, none is dropped.
TEST(QuicEndpoint, DatagramsSentWhileTheConnectionIsPacedAllArrive) {
  // A slow cable keeps the pacing rate low, so a quantum of stream bytes holds the next packet
  // back for longer than the pacer lets pass early.
  PipePair pp(20ms);
  pp.ta->record_ = pp.tb->record_ = false;
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto opened = co_await open_one_stream(*c);
    CO_ASSERT_OK(opened);
    BiStream* ab = &opened->ab;
    BiStream* in = &opened->ba;
    // The peer reads the stream all along, so flow control never holds it.
    const auto data = pattern(128 << 10);
    constexpr int kRounds = 6, kCount = 20;
    auto read_stream = [&]() -> asio::awaitable<void> {
      auto got = co_await in->recv->read_exact(data.size() * kRounds);
      CO_ASSERT_OK(got);
    };
    auto send_and_count = [&]() -> asio::awaitable<void> {
      for (int round = 0; round < kRounds; ++round) {
        // The write returns once queued; the datagrams follow its first paced quantum at once.
        CO_ASSERT_OK(co_await ab->send->write_all(data));
        for (int i = 0; i < kCount; ++i) CO_ASSERT_OK(c->a->send_datagram(Bytes(100, static_cast<uint8_t>(i))));
        // A missing one ends the round after a quiet spell; the stream goes on either way.
        std::vector<bool> seen(kCount);
        for (int i = 0; i < kCount; ++i) {
          auto d = co_await (c->b->read_datagram() || sleep_for(2s));
          if (d.index() != 0) break;
          CO_ASSERT_OK(std::get<0>(d));
          seen.at(std::get<0>(d)->at(0)) = true;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kCount) << "round " << round;
      }
    };
    co_await (read_stream() && send_and_count());
  }(), 90s);
}

// A long stream over the pipe transport, then more one-way streams than the receiver allows at
// once, one after another: each that ended, by its end or by a reset, makes room for the next.
TEST(QuicEndpoint, OneWayStreamsBeyondThePeersLimitOpenAsEarlierOnesEnd) {
  TransportSettings settings;
  settings.receive_window = 32u << 20;
  settings.max_concurrent_uni = 2;
  PipePair pp({}, settings);
  pp.ta->record_ = pp.tb->record_ = false;
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    constexpr size_t kChunk = 1u << 20;
    auto writer = [&](size_t total, bool reset) -> asio::awaitable<Status> {
      auto s = co_await c->a->open_uni();
      if (!s) co_return tl::unexpected<Error>(s.error());
      auto chunk = pattern(std::min(total, kChunk));
      for (size_t sent = 0; sent < total; sent += chunk.size()) {
        auto w = co_await (*s)->write_all(chunk);
        if (!w) co_return w;
      }
      co_return reset ? (*s)->reset(7) : (*s)->finish();
    };
    auto reader = [&]() -> asio::awaitable<Result<size_t>> {
      auto r = co_await c->b->accept_uni();
      if (!r) co_return tl::unexpected<Error>(r.error());
      size_t got = 0;
      for (;;) {
        auto ch = co_await (*r)->read_chunk(kChunk);
        if (!ch) co_return tl::unexpected<Error>(ch.error());
        if (!*ch) co_return got;
        got += (*ch)->size();
      }
    };
    struct Round {
      size_t bytes;
      bool reset;
    };
    const std::vector<Round> rounds = {{64u << 20, false}, {1000, false}, {1000, true}, {1000, false}, {1000, true}, {1000, false}};
    for (size_t i = 0; i < rounds.size(); ++i) {
      auto [wrote, got] = co_await (writer(rounds[i].bytes, rounds[i].reset) && reader());
      CO_ASSERT_OK(wrote);
      if (rounds[i].reset) {
        EXPECT_FALSE(got.has_value()) << "stream " << i;
      } else {
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, rounds[i].bytes) << "stream " << i;
      }
    }
  }(), 120s);
}

TEST(QuicEndpoint, GarbageTruncatedAndReplayedPacketsLeaveConnectionsWorking) {
  PipePair pp;
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto recorded = pp.ta->recorded();
    CO_ASSERT(!recorded.empty());
    // Replays, truncations and bit flips of real packets, from the peer and from strangers,
    // plus plain noise, onto both the extra transport and the UDP-less endpoint.
    RemoteAddr peer{RemoteAddr::Kind::Extra, {}, "cable-a"};
    RemoteAddr stranger{RemoteAddr::Kind::Extra, {}, "cable-x"};
    for (auto& pkt : recorded) {
      for (auto& from : {peer, stranger}) {
        inject_packet(*pp.b, from, pkt);
        for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, pkt.size() / 2, pkt.size() - 1})
          inject_packet(*pp.b, from, std::span<const uint8_t>(pkt.data(), std::min(cut, pkt.size())));
        auto flipped = pkt;
        flipped[flipped.size() / 2] ^= 0x40;
        inject_packet(*pp.b, from, flipped);
      }
    }
    for (int i = 0; i < 200; ++i) {
      Bytes noise(1 + randombytes_uniform(1500));
      randombytes_buf(noise.data(), noise.size());
      if (i % 2) noise[0] = 0xc0;  // looks like a long-header Initial
      inject_packet(*pp.b, i % 3 ? stranger : peer, noise);
    }
    drain(*pp.b);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(bytes_of("still here")));
    auto in = co_await c->b->accept_bi();
    CO_ASSERT_OK(in);
    auto got = co_await in->recv->read_exact(10);
    CO_ASSERT_OK(got);
    EXPECT_EQ(text_of(*got), "still here");
  }());
}

// A closed connection keeps none of its protocol state through the drain, yet a peer still
// sending to it (as one whose copy of the close was lost does) is answered with the close again.
TEST(QuicEndpoint, AClosedConnectionAnswersAPeerStillTalkingWithItsClose) {
  PipePair pp;
  run([&]() -> asio::awaitable<void> {
    Pair p = pp.pair();
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    const auto from_a = pp.ta->recorded();
    CO_ASSERT(!from_a.empty());
    c->b->close(7, "done");
    drain(*pp.b);
    const auto closed = pp.tb->recorded();
    CO_ASSERT(!closed.empty());
    const Bytes close_packet = closed.back();
    // Each late packet is answered with a chance of one in four: 60 leave no answer once in
    // about thirty million runs.
    RemoteAddr peer{RemoteAddr::Kind::Extra, {}, "cable-a"};
    for (int i = 0; i < 60; ++i) inject_packet(*pp.b, peer, from_a[static_cast<size_t>(i) % from_a.size()]);
    drain(*pp.b);
    const auto after = pp.tb->recorded();
    CO_ASSERT(after.size() > closed.size());
    for (size_t i = closed.size(); i < after.size(); ++i) EXPECT_EQ(after[i], close_packet);
    auto reason = co_await c->a->closed();
    CO_ASSERT_OK(reason);
    EXPECT_EQ(reason->code, 7u);
  }());
}

// The peer runs in a child process: a real handshake and real streams across processes, then
// the child is killed mid-stream and the idle time-out notices.
// The echoing peer of the test below, in a process of its own: the test starts this program
// again with the end of a pipe to tell it the peer's key and port. Skipped in any other run.
constexpr const char* kEchoPeerPipe = "MARROWVANE_TEST_ECHO_PEER_PIPE";

TEST(QuicEchoPeer, EchoesTheFirstStreamWhenStartedByTheTestBelow) {
  const char* pipe_fd = std::getenv(kEchoPeerPipe);
  if (!pipe_fd) GTEST_SKIP() << "runs only as the peer of another test";
  int out = std::atoi(pipe_fd);
  auto cfg = config();
  auto ep = bind_quic(cfg);
  if (!ep) _exit(2);
  auto key = (*ep)->own_key();
  uint16_t port = (*ep)->local_addresses().at(0).port;
  if (write(out, key.data(), key.size()) != 32 || write(out, &port, sizeof port) != sizeof port) _exit(3);
  close(out);
  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto inc = co_await (*ep)->accept();
    if (!inc) co_return;
    auto conn = co_await (*inc)->complete();
    if (!conn) co_return;
    auto bi = co_await (*conn)->accept_bi();
    if (!bi) co_return;
    for (;;) {
      auto chunk = co_await bi->recv->read_chunk(65536);
      if (!chunk || !*chunk) co_return;
      if (!co_await bi->send->write_all(**chunk)) co_return;
    }
  }, asio::detached);
  io.run_for(std::chrono::seconds(30));
  _exit(0);
}

TEST(QuicEndpoint, APeerInAnotherProcessIsReachedAndItsDeathNoticed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The peer is this program started afresh: a child that went on from the fork alone would
  // inherit locks that threads of earlier tests (endpoints still draining) held at that moment.
  // Everything the child needs is built before the fork; it only runs the program.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=QuicEchoPeer.*";
  std::string pipe_var = std::string(kEchoPeerPipe) + "=" + std::to_string(fds[1]);
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(pipe_var.data());
  envp.push_back(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  PeerAddr to;
  uint16_t port = 0;
  ASSERT_EQ(read(fds[0], to.key.data(), 32), 32);
  ASSERT_EQ(read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  close(fds[0]);
  to.direct.push_back(SocketAddr::loopback_v4(port));

  auto cfg = config();
  cfg.settings.idle_timeout = std::chrono::milliseconds(1000);
  cfg.settings.keep_alive = std::chrono::milliseconds(300);
  auto a = bind_quic(cfg).value();
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await a->connect(to, "marrowvane/4");
    CO_ASSERT_OK(conn);
    auto bi = co_await (*conn)->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(300000);
    auto w = bi->send->write_all(data);
    auto r = bi->recv->read_exact(data.size());
    auto [ws, echo] = co_await (std::move(w) && std::move(r));
    CO_ASSERT_OK(ws);
    CO_ASSERT_OK(echo);
    EXPECT_TRUE(*echo == data);

    // Mid-stream: a write is under way when the peer dies.
    CO_ASSERT_OK(co_await bi->send->write_all(pattern(1000)));
    kill(child, SIGKILL);
    auto started = std::chrono::steady_clock::now();
    auto pending = co_await bi->recv->read_exact(2000);
    EXPECT_FALSE(pending);
    auto why = co_await (*conn)->closed();
    CO_ASSERT_OK(why);
    EXPECT_EQ(why->kind, CloseKind::TimedOut);
    EXPECT_EQ(why->to_error().kind(), ErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }());
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace marrowvane_transport::testing
