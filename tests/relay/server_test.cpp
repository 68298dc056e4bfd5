// The relay server on loopback, over plain HTTP and over HTTPS with the test's own authority:
// packets reach a key stamped with their sender's, the newest connection of a key wins, limits
// hold, and hostile clients are closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include "relay/server.h"
#include "support/ending_thread.h"
#include "support/test_ca.h"
#include "transport/relay/link.h"
#include "transport/relay/stun.h"

namespace {

using namespace marrowvane_transport::relay;
using marrowvane_relay::RelayServer;
using marrowvane_relay::ServerOptions;
using marrowvane_test::EndingThread;

std::vector<uint8_t> seed_of(uint8_t b) { return std::vector<uint8_t>(32, b); }
Key key_of_seed(uint8_t b) { return prove(seed_of(b), Challenge{}, {}).value().key; }

// A TCP connection that says nothing: the cheapest connection an attacker can hold open.
int silent_connection(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads frames until one of this type arrives.
template <class T>
std::optional<T> read_until(RelayLink& link) {
  for (;;) {
    auto f = link.read();
    if (!f || !*f) return std::nullopt;
    if (auto* t = std::get_if<T>(&**f)) return *t;
  }
}

bool sends_without_delay(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

// The kernel's TCP figures past those glibc's header names: the kernel only ever appends to them.
struct TcpFigures {
  tcp_info named;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
};
static_assert(offsetof(TcpFigures, data_segs_out) == 156, "the kernel's layout of struct tcp_info");

struct Segments {
  uint32_t segments = 0;  // carrying data, sent since the connection opened
  uint32_t mss = 1;
};
Segments segments_out(int fd) {
  TcpFigures f{};
  socklen_t size = sizeof f;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &f, &size) != 0 || size < sizeof f) {
    ADD_FAILURE() << "no TCP figures for descriptor " << fd;
    return {};
  }
  return {f.data_segs_out, std::max<uint32_t>(f.named.tcpi_snd_mss, 1)};
}

uint16_t port_of(const sockaddr_storage& a) { return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port); }

// The descriptor in this process of the TCP connection's other end: the one whose own port is
// `fd`'s peer's port and whose peer's port is `fd`'s own; -1 when none.
int other_end(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t size = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0) return -1;
  size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int other = std::stoi(entry.path().filename().string());
    sockaddr_storage a{}, b{};
    socklen_t sa = sizeof a, sb = sizeof b;
    if (other == fd || ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &sa) != 0 ||
        ::getpeername(other, reinterpret_cast<sockaddr*>(&b), &sb) != 0 || a.ss_family != AF_INET ||
        b.ss_family != AF_INET)
      continue;
    if (port_of(a) == port_of(peer) && port_of(b) == port_of(own)) return other;
  }
  return -1;
}

size_t thread_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

class RelayServerTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  void start(ServerOptions o = {}) {
    o.listen = "127.0.0.1:0";
    o.path = "/relay";
    o.stun_port = 0;
    if (tls()) {
      o.cert = ca_.cert_file();
      o.key = ca_.key_file();
    }
    server_ = RelayServer::start(std::move(o)).value();
  }
  std::string url() const { return fmt::format("{}://127.0.0.1:{}/relay", tls() ? "https" : "http", server_->port()); }
  LinkOptions link_options() const {
    LinkOptions o;
    o.extra_ca_files = {ca_.ca_file()};
    o.timeout = std::chrono::seconds(10);
    return o;
  }
  std::unique_ptr<RelayLink> open(uint8_t seed) { return RelayLink::open(url(), seed_of(seed), link_options()).value(); }
  // Whether a connection of this key is taken within two seconds, once the server had no room.
  bool reopens(uint8_t seed) {
    for (int i = 0; i < 100; ++i) {
      if (RelayLink::open(url(), seed_of(seed), link_options())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<ByteStream> raw() {
    ConnectOptions o;
    o.tls = tls();
    o.extra_ca_files = {ca_.ca_file()};
    auto stream = connect_stream("127.0.0.1", server_->port(), o);
    // The reason, not just "Bad expected access", when the connection fails.
    if (!stream) throw std::runtime_error(stream.error().chain());
    (*stream)->set_read_timeout(std::chrono::seconds(10));
    return std::move(*stream);
  }
  // A raw stream upgraded, with the server's challenge read.
  std::unique_ptr<ByteStream> raw_upgraded(Challenge& challenge) {
    auto stream = raw();
    auto after = request_upgrade(*stream, "127.0.0.1", "/relay").value();
    FrameReader reader;
    reader.feed(after);
    auto frame = next(*stream, reader);
    EXPECT_TRUE(frame && std::holds_alternative<ChallengeFrame>(*frame));
    if (frame) challenge = std::get<ChallengeFrame>(*frame).challenge;
    return stream;
  }
  static std::optional<Frame> next(ByteStream& stream, FrameReader& reader) {
    std::array<uint8_t, 4096> chunk;
    for (;;) {
      auto f = reader.next();
      if (!f) return std::nullopt;
      if (*f) return std::move(**f);
      auto n = stream.read_some(chunk);
      if (!n || *n == 0) return std::nullopt;
      reader.feed(std::span(chunk).first(*n));
    }
  }
  // Whether the server ends the stream without ever welcoming it.
  static bool closed_unwelcomed(ByteStream& stream) {
    FrameReader reader;
    for (;;) {
      auto f = next(stream, reader);
      if (!f) return true;
      if (std::holds_alternative<WelcomeFrame>(*f)) return false;
    }
  }
  static void write(ByteStream& stream, const std::vector<uint8_t>& bytes) { ASSERT_TRUE(stream.write_all(bytes)); }

  std::string http_get(const std::string& target) {
    auto stream = raw();
    auto request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target);
    write(*stream, std::vector<uint8_t>(request.begin(), request.end()));
    std::string got;
    std::array<uint8_t, 4096> chunk;
    for (;;) {
      auto n = stream->read_some(chunk);
      if (!n || *n == 0) return got;
      got.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
  }

  marrowvane_test::TestCa ca_;
  std::unique_ptr<RelayServer> server_;
};

TEST_P(RelayServerTest, PacketsReachTheKeyStampedWithTheSendersKey) {
  start();
  auto a = open(1);
  auto b = open(2);
  EXPECT_TRUE(a->welcome().observed.starts_with("127.0.0.1:"));
  std::vector<uint8_t> packet{1, 2, 3, 4, 5};
  ASSERT_TRUE(a->send_packet(key_of_seed(2), packet));
  auto got = read_until<RecvPacketFrame>(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, key_of_seed(1));
  EXPECT_EQ(got->packet, packet);

  // Candidates are stamped too: the receiver learns who sent them, never what the sender claimed.
  Candidate c{false, {198, 51, 100, 1}, 4000};
  ASSERT_TRUE(b->send(CandidatesFrame{key_of_seed(1), {c}}));
  auto list = read_until<CandidatesFrame>(*a);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->key, key_of_seed(2));
  EXPECT_EQ(list->candidates, std::vector<Candidate>{c});

  ASSERT_TRUE(a->send_packet(key_of_seed(9), packet));
  auto gone = read_until<PeerGoneFrame>(*a);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->key, key_of_seed(9));

  ASSERT_TRUE(a->send(PingFrame{77}));
  auto pong = read_until<PongFrame>(*a);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, 77u);

  auto m = server_->metrics();
  EXPECT_EQ(m.clients, 2u);
  EXPECT_EQ(m.packets_forwarded, 1u);
  EXPECT_EQ(m.peer_gone, 1u);
  EXPECT_EQ(m.refused, 0u);
}

// Frames are small and each is waited for: neither end of a client's connection holds one back
// for the acknowledgement of the one before it (Nagle's algorithm).
TEST_P(RelayServerTest, BothEndsOfAClientsConnectionSendEachFrameAtOnce) {
  start();
  auto link = open(1);
  ASSERT_TRUE(link->send(PingFrame{1}));
  ASSERT_TRUE(read_until<PongFrame>(*link));
  EXPECT_TRUE(sends_without_delay(link->stream().fd()));
  int server_end = other_end(link->stream().fd());
  ASSERT_GE(server_end, 0);
  EXPECT_TRUE(sends_without_delay(server_end));
}

// Frames written together leave together: a client's batch crosses to the relay in as few TCP
// segments as its size needs, and the relay, reading it at once, forwards it to the receiver in as
// few. Sending each 16 KiB TLS record by itself would cost a segment a record.
TEST_P(RelayServerTest, FramesWrittenTogetherLeaveInAsFewSegmentsAsTheirSizeNeeds) {
  start();
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->send_packet(key_of_seed(2), std::vector<uint8_t>{1}));
  ASSERT_TRUE(read_until<RecvPacketFrame>(*b));
  int relay_to_b = other_end(b->stream().fd());
  ASSERT_GE(relay_to_b, 0);

  constexpr int kPackets = 40;
  std::vector<uint8_t> batch;
  for (int i = 0; i < kPackets; ++i)
    encode_send(key_of_seed(2), std::vector<uint8_t>(1400, static_cast<uint8_t>(i)), batch);
  // The forwarded frames are as long as these: each names its sender where this names its target.
  size_t records = (batch.size() + 16383) / 16384;
  size_t on_the_wire = batch.size() + records * 64;
  auto a_before = segments_out(a->stream().fd());
  auto relay_before = segments_out(relay_to_b);
  ASSERT_TRUE(a->stream().write_all(batch));
  for (int i = 0; i < kPackets; ++i) {
    auto got = read_until<RecvPacketFrame>(*b);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->packet, std::vector<uint8_t>(1400, static_cast<uint8_t>(i)));
  }
  auto a_after = segments_out(a->stream().fd());
  auto relay_after = segments_out(relay_to_b);
  EXPECT_LE(a_after.segments - a_before.segments, on_the_wire / a_after.mss + 1);
  EXPECT_LE(relay_after.segments - relay_before.segments, on_the_wire / relay_after.mss + 1);
}

// Each accepted socket may hold an even share of the queues' budget in its send buffer, at least
// enough to keep a stream flowing and at most one client's queue: however many clients stop
// reading, the kernel holds about what the budget allows (left alone, 4 MiB a socket).
TEST_P(RelayServerTest, EachSocketsSendBufferIsAShareOfTheBudget) {
  struct Case {
    size_t queue_total, max_clients, queue_bytes, send_buffer;
  };
  const Case cases[] = {
      {1 << 20, 8, 2 << 20, 128 << 10},      // an even share
      {64 << 20, 4096, 2 << 20, 64 << 10},   // no less than a stream needs
      {64 << 20, 8, 160 << 10, 160 << 10},   // no more than one client's queue
  };
  for (const auto& c : cases) {
    ServerOptions o;
    o.queue_total = c.queue_total;
    o.max_clients = c.max_clients;
    o.queue_bytes = c.queue_bytes;
    start(o);
    auto link = open(1);
    int server_end = other_end(link->stream().fd());
    ASSERT_GE(server_end, 0);
    int size = 0;
    socklen_t length = sizeof size;
    ASSERT_EQ(::getsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    EXPECT_EQ(static_cast<size_t>(size), c.send_buffer) << c.queue_total << " bytes for " << c.max_clients;
  }
}

TEST_P(RelayServerTest, NewestConnectionOfAKeyReplacesTheOlder) {
  start();
  auto older = open(1);
  auto newer = open(1);
  auto b = open(2);
  // The older connection is ended by the server.
  EXPECT_FALSE(read_until<PongFrame>(*older));
  ASSERT_TRUE(b->send_packet(key_of_seed(1), std::vector<uint8_t>{7}));
  auto got = read_until<RecvPacketFrame>(*newer);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, std::vector<uint8_t>{7});
  EXPECT_EQ(server_->metrics().replaced, 1u);
  EXPECT_EQ(server_->metrics().clients, 2u);
}

TEST_P(RelayServerTest, HostileClientsAreClosed) {
  ServerOptions o;
  // The time runs from the connection's start, through its TLS handshake and upgrade, which a
  // sanitized build on a loaded machine has been seen to take longer than a second and a half.
  o.proof_time = std::chrono::seconds(5);
  start(o);
  struct Case {
    const char* what;
    std::function<void(ByteStream&, const Challenge&)> act;
  };
  auto signed_by = [](uint8_t seed, const Challenge& challenge, std::span<const uint8_t> exporter) {
    return prove(seed_of(seed), challenge, exporter).value();
  };
  // A proof made for another connection's challenge, as a replay would carry.
  Challenge seen;
  ProofFrame replayed;
  {
    auto earlier = raw_upgraded(seen);
    replayed = signed_by(5, seen, earlier->exporter());
  }
  Case cases[] = {
      {"no proof in time", [](ByteStream&, const Challenge&) {}},
      {"a frame before the proof", [](ByteStream& s, const Challenge&) { write(s, encode(PingFrame{1})); }},
      {"a wrong signature",
       [&](ByteStream& s, const Challenge& c) {
         auto proof = signed_by(3, c, s.exporter());
         proof.signature[10] ^= 1;
         write(s, encode(proof));
       }},
      {"a replayed proof", [&](ByteStream& s, const Challenge&) { write(s, encode(replayed)); }},
      {"another's key",
       [&](ByteStream& s, const Challenge& c) {
         auto proof = signed_by(3, c, s.exporter());
         proof.key = key_of_seed(4);
         write(s, encode(proof));
       }},
      {"a signature without the session's exporter",
       [&](ByteStream& s, const Challenge& c) {
         // Over plain HTTP there is no exporter, so this one is honest there.
         if (s.exporter().empty()) {
           auto proof = signed_by(3, c, {});
           proof.signature[0] ^= 1;
           write(s, encode(proof));
         } else {
           write(s, encode(signed_by(3, c, {})));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Challenge challenge{};
    auto stream = raw_upgraded(challenge);
    c.act(*stream, challenge);
    EXPECT_TRUE(closed_unwelcomed(*stream));
  }
  {
    SCOPED_TRACE("an oversize frame after the proof");
    Challenge challenge{};
    auto stream = raw_upgraded(challenge);
    write(*stream, encode(signed_by(3, challenge, stream->exporter())));
    FrameReader reader;
    auto welcome = next(*stream, reader);
    ASSERT_TRUE(welcome && std::holds_alternative<WelcomeFrame>(*welcome));
    write(*stream, std::vector<uint8_t>{4, 0x7f, 0xff, 0xff, 0xff});
    EXPECT_FALSE(next(*stream, reader));
  }
  // Every case, the oversize frame and the earlier connection that never proved.
  const uint64_t expected = std::size(cases) + 2;
  for (int i = 0; i < 500 && server_->metrics().refused < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_->metrics().refused, expected);
  EXPECT_EQ(server_->metrics().clients, 0u);
}

TEST_P(RelayServerTest, FramesSentWithTheUpgradeRequestAreRefused) {
  start();
  auto stream = raw();
  std::string request = "GET /relay HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: marrowvane-relay\r\n\r\n";
  std::vector<uint8_t> bytes(request.begin(), request.end());
  encode(PingFrame{1}, bytes);
  write(*stream, bytes);
  std::array<uint8_t, 256> chunk;
  auto n = stream->read_some(chunk);
  EXPECT_TRUE(!n || *n == 0) << "the server answered";
}

TEST_P(RelayServerTest, TooManyConnectionsFromOneAddressAreClosed) {
  ServerOptions o;
  o.per_address = 2;
  start(o);
  auto a = open(1);
  auto b = open(2);
  auto c = RelayLink::open(url(), seed_of(3), link_options());
  EXPECT_FALSE(c.has_value());
  // Once one leaves there is room again.
  a.reset();
  EXPECT_TRUE(reopens(3));
}

TEST_P(RelayServerTest, AFlooderIsThrottledWhileOthersAreServed) {
  ServerOptions o;
  o.rate = 16 * 1024;
  start(o);
  auto flooder = open(1);
  auto quiet = open(2);
  auto receiver = open(3);
  std::vector<uint8_t> packet(1024, 0xaa);
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(flooder->send_packet(key_of_seed(3), packet));
  auto notice = read_until<ThrottleFrame>(*flooder);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->rate, 16u * 1024);
  // The quiet one's packet still arrives, after at most what the flooder was allowed.
  ASSERT_TRUE(quiet->send_packet(key_of_seed(3), std::vector<uint8_t>{1}));
  int from_flooder = 0;
  for (;;) {
    auto got = read_until<RecvPacketFrame>(*receiver);
    ASSERT_TRUE(got);
    if (got->from == key_of_seed(2)) break;
    ++from_flooder;
  }
  EXPECT_LE(from_flooder, 80);
  for (int i = 0; i < 200 && server_->metrics().dropped_rate + server_->metrics().packets_forwarded < kSent + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(server_->metrics().dropped_rate, kSent / 2);
  EXPECT_GE(server_->metrics().throttle_notices, 1u);
}

// A flooder that never reads, sending far over its rate to a drained sink, beside two quiet
// computers trading packets under their rate: every one of the quiet pair's packets comes back
// and both stay connected throughout, while the flooder only gets throttle notices and drops.
// (A pair trading as fast as it can is no quiet pair: over the rate its packets drop too, and a
// trip that waits for a dropped packet forever ends in the relay closing it as idle.)
TEST_P(RelayServerTest, QuietClientsStayServedBesideALongFlood) {
  ServerOptions o;
  o.rate = 1 << 20;
  o.queue = 4096;
  start(o);
  auto a = open(1);
  auto b = open(2);
  auto flooder = open(3);
  auto sink = open(4);
  a->set_read_timeout(std::chrono::seconds(3));
  std::atomic<bool> stop{false};
  EndingThread flood(
      [&] {
        std::vector<uint8_t> packet(1200, 3);
        while (!stop && flooder->send_packet(key_of_seed(4), packet)) {
        }
      },
      [&] {
        stop = true;
        flooder->shut();
      });
  EndingThread drain([&] { while (read_until<RecvPacketFrame>(*sink)) {} }, [&] { sink->shut(); });
  EndingThread echo(
      [&] {
        while (auto p = read_until<RecvPacketFrame>(*b))
          if (!b->send_packet(p->from, p->packet)) break;
      },
      [&] { b->shut(); });
  // One 1200-byte packet each way every 4 ms: under a third of the rate.
  std::vector<uint8_t> packet(1200, 1);
  int trips = 0;
  std::string broke;
  // At least 250 trips while the flood is being dropped. The time bound is only a ceiling against
  // a hang: on a loaded machine a sanitized flooder may take a while to exceed its rate, and
  // each trip waits its turn for the CPU behind the flood.
  constexpr int kTrips = 250;
  auto flooding = [&] { return server_->metrics().dropped_rate > 0; };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       broke.empty() && (trips < kTrips || !flooding()) && std::chrono::steady_clock::now() < until; ++trips) {
    packet[0] = static_cast<uint8_t>(trips);
    if (!a->send_packet(key_of_seed(2), packet)) broke = "send failed";
    while (broke.empty()) {
      auto f = a->read();
      if (!f) broke = f.error().message();
      else if (!*f) broke = "closed";
      else if (auto* got = std::get_if<RecvPacketFrame>(&**f)) {
        EXPECT_EQ(got->from, key_of_seed(2));
        EXPECT_EQ(got->packet, packet);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  auto m = server_->metrics();
  EXPECT_EQ(broke, "") << "after " << trips << " round trips; clients " << m.clients << ", idle closed "
                       << m.idle_closed;
  EXPECT_GE(trips, kTrips);
  EXPECT_EQ(m.clients, 4u);
  EXPECT_EQ(m.refused, 0u);
  EXPECT_EQ(m.idle_closed, 0u);
  // Every drop was the flooder's.
  EXPECT_GT(m.dropped_rate, 0u);
  stop = true;
  flood.join();
  auto notice = read_until<ThrottleFrame>(*flooder);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->rate, 1u << 20);
  flooder->shut();
  sink->shut();
  b->shut();
  a->shut();
  drain.join();
  echo.join();
}

// A client that sends nothing, not even a ping, for the idle time is closed and counted; one that
// pings all along is kept.
TEST_P(RelayServerTest, SilentClientsAreClosedAsIdle) {
  // Pings go every tenth of a second, a thirtieth of the idle time: on a loaded machine a late
  // ping or pong still leaves the pinging client far from idle.
  constexpr auto kIdle = std::chrono::seconds(3);
  constexpr auto kPingEvery = std::chrono::milliseconds(100);
  ServerOptions o;
  o.idle_time = kIdle;
  start(o);
  const auto opened = std::chrono::steady_clock::now();
  auto silent = open(1);
  silent->set_read_timeout(10 * kIdle);
  auto pinging = open(2);
  std::atomic<bool> stop{false};
  std::string broke;
  EndingThread pinger(
      [&] {
        for (uint64_t i = 0; !stop; ++i) {
          if (!pinging->send(PingFrame{i}) || !read_until<PongFrame>(*pinging)) {
            broke = "ping " + std::to_string(i) + " went unanswered";
            return;
          }
          std::this_thread::sleep_for(kPingEvery);
        }
      },
      [&] { stop = true; });
  auto end = silent->read();
  ASSERT_TRUE(end) << "the silent client was not closed: " << end.error().chain();
  EXPECT_FALSE(*end);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kIdle) << "closed before its idle time";
  // The server counts the client gone once its connection has wound down.
  const auto until = std::chrono::steady_clock::now() + 10 * kIdle;
  while (server_->metrics().clients != 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  pinger.join();
  EXPECT_EQ(broke, "");
  EXPECT_EQ(server_->metrics().idle_closed, 1u);
  EXPECT_EQ(server_->metrics().clients, 1u);
  EXPECT_EQ(server_->metrics().refused, 0u);
}

TEST_P(RelayServerTest, AQueueThatIsNotReadDropsWhenFull) {
  ServerOptions o;
  o.queue = 16;
  o.rate = uint64_t{1} << 40;
  start(o);
  auto sender = open(1);
  auto sleeper = open(2);  // never reads
  std::vector<uint8_t> packet(16 * 1024, 1);
  // Far more than the socket buffers between the server and the sleeper can hold.
  for (int i = 0; i < 2000 && server_->metrics().dropped_queue_full == 0; ++i)
    ASSERT_TRUE(sender->send_packet(key_of_seed(2), packet));
  EXPECT_GT(server_->metrics().dropped_queue_full, 0u);
  // The sender is still served.
  ASSERT_TRUE(sender->send(PingFrame{3}));
  EXPECT_TRUE(read_until<PongFrame>(*sender));
}

TEST_P(RelayServerTest, HealthMetricsAndOtherPaths) {
  start();
  auto health = http_get("/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_TRUE(health.ends_with("\r\n\r\nok\n")) << health;
  auto a = open(1);
  auto metrics = http_get("/metrics");
  EXPECT_NE(metrics.find("\nmarrowvane_relay_clients 1\n"), std::string::npos) << metrics;
  EXPECT_TRUE(http_get("/relay").starts_with("HTTP/1.1 426 ")) << http_get("/relay");
  EXPECT_TRUE(http_get("/elsewhere").starts_with("HTTP/1.1 404 "));
  EXPECT_TRUE(http_get("/\x01").starts_with("HTTP/1.1 400 "));
}

TEST_P(RelayServerTest, StunAnswersNeverExceedTheRequest) {
  start();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t len = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server_->stun_port());
  auto ask = [&](const std::vector<uint8_t>& request) -> std::optional<std::vector<uint8_t>> {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) return std::nullopt;
    std::vector<uint8_t> answer(1500);
    auto n = ::recv(fd, answer.data(), answer.size(), 0);
    answer.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return answer;
  };
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto request = stun_binding_request(id);
  auto answer = ask(request);
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->size(), request.size());
  auto seen = read_stun_binding_response(*answer, id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->port, ntohs(me.sin_port));
  EXPECT_EQ(seen->to_string(), fmt::format("127.0.0.1:{}", ntohs(me.sin_port)));
  // A bare 20-byte request would be answered with more than it sent: no answer.
  std::vector<uint8_t> bare(request.begin(), request.begin() + kStunHeaderBytes);
  bare[2] = bare[3] = 0;
  EXPECT_FALSE(ask(bare));
  EXPECT_FALSE(ask(std::vector<uint8_t>(48, 0)));
  EXPECT_EQ(server_->metrics().stun_answers, 1u);
  EXPECT_EQ(server_->metrics().stun_ignored, 2u);
  ::close(fd);
}

// Silent connections past the limit do not lock the server: the oldest without a proof gives
// way, so computers with a key are still served.
TEST_P(RelayServerTest, AFullServerMakesRoomForComputersWithAKey) {
  ServerOptions o;
  o.max_clients = 8;
  o.per_address = 100;
  start(o);
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(silent_connection(server_->port()));
  for (int i = 0; i < 250 && server_->metrics().connections < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(server_->metrics().connections, 20u);
  auto a = open(1);
  auto b = open(2);
  ASSERT_TRUE(a->send_packet(key_of_seed(2), std::vector<uint8_t>{9}));
  auto got = read_until<RecvPacketFrame>(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, std::vector<uint8_t>{9});
  auto m = server_->metrics();
  EXPECT_EQ(m.clients, 2u);
  EXPECT_EQ(m.over_capacity, 14u);
  for (int fd : silent) ::close(fd);
}

// A server full of computers with keys turns the next away with an answer its client reports,
// still answers its owner's /health and /metrics, and takes one again once there is room.
TEST_P(RelayServerTest, AServerFullOfClientsSaysSo) {
  ServerOptions o;
  o.max_clients = 2;
  start(o);
  auto a = open(1);
  auto b = open(2);
  auto c = RelayLink::open(url(), seed_of(3), link_options());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().chain(), "the relay answered 503 Service Unavailable");
  EXPECT_EQ(server_->metrics().over_capacity, 1u);
  auto health = http_get("/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n") && health.ends_with("\r\n\r\nok\n")) << health;
  auto metrics = http_get("/metrics?full");
  EXPECT_TRUE(metrics.starts_with("HTTP/1.1 200 OK\r\n")) << metrics;
  EXPECT_NE(metrics.find("\nmarrowvane_relay_clients 2\n"), std::string::npos) << metrics;
  // Each connection that came while full counts, the owner's own included.
  EXPECT_NE(metrics.find("\nmarrowvane_relay_over_capacity_total 3\n"), std::string::npos) << metrics;
  EXPECT_TRUE(http_get("/elsewhere").starts_with("HTTP/1.1 503 ")) << http_get("/elsewhere");
  EXPECT_EQ(server_->metrics().clients, 2u);
  a.reset();
  EXPECT_TRUE(reopens(3));
}

// The owner's /health is answered while a full server's refusals are all taken by connections
// that say nothing, or only the start of a request: the newest takes the place of the oldest that
// has not asked anything yet.
TEST_P(RelayServerTest, AFullServerAnswersHealthBesideIdleRefusals) {
  ServerOptions o;
  o.max_clients = 2;
  start(o);
  auto a = open(1);
  auto b = open(2);
  constexpr int kIdle = 80;  // more than the refusals answered at once
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(silent_connection(server_->port()));
    ASSERT_GE(idle.back(), 0);
    if (i % 2 && !tls()) ASSERT_EQ(::send(idle.back(), "GET /he", 7, MSG_NOSIGNAL), 7);
  }
  for (int i = 0; i < 250 && server_->metrics().over_capacity < kIdle; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server_->metrics().over_capacity, static_cast<uint64_t>(kIdle));
  for (int i = 0; i < 3; ++i) {
    auto health = http_get("/health");
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n") && health.ends_with("\r\n\r\nok\n")) << health;
  }
  EXPECT_EQ(server_->metrics().clients, 2u);
  for (int fd : idle) ::close(fd);
}

// Connections are served by the server's loop: clients cost no threads of their own.
TEST_P(RelayServerTest, ClientsCostNoThreadsOfTheirOwn) {
  ServerOptions o;
  o.per_address = 100;
  start(o);
  const size_t before = thread_count();
  std::vector<std::unique_ptr<RelayLink>> links;
  for (uint8_t i = 1; i <= 40; ++i) links.push_back(open(i));
  for (auto& link : links) {
    ASSERT_TRUE(link->send(PingFrame{1}));
    ASSERT_TRUE(read_until<PongFrame>(*link));
  }
  EXPECT_EQ(server_->metrics().clients, 40u);
  EXPECT_LE(thread_count(), before + 2);
}

// A client that stops reading fills its queue up to its bytes and no further; once a write to
// it has stalled for the write time it is closed, and the others are still served.
TEST_P(RelayServerTest, AClientWhoseWritesStallIsClosed) {
  ServerOptions o;
  o.rate = uint64_t{1} << 40;
  o.queue_bytes = 256 * 1024;
  o.write_time = std::chrono::milliseconds(500);
  start(o);
  auto sender = open(1);
  auto sleeper = open(2);  // never reads
  std::vector<uint8_t> packet(16 * 1024, 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_->metrics().stalled_closed == 0 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(sender->send_packet(key_of_seed(2), packet));
    ASSERT_TRUE(sender->send(PingFrame{2}));
    ASSERT_TRUE(read_until<PongFrame>(*sender));
  }
  // The stall is counted as it is cut; the client leaves the count as its connection ends.
  for (auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       server_->metrics().clients != 1 && std::chrono::steady_clock::now() < gone;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto m = server_->metrics();
  EXPECT_EQ(m.stalled_closed, 1u);
  EXPECT_GT(m.dropped_queue_full, 0u);
  EXPECT_EQ(m.clients, 1u);
  ASSERT_TRUE(sender->send(PingFrame{3}));
  EXPECT_TRUE(read_until<PongFrame>(*sender));
  // Closed without lingering: what the kernel still held to send went with the socket, so the
  // client's end is a reset, not the rest of the bytes and an orderly end.
  const int fd = sleeper->stream().fd();
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> chunk(64 * 1024);
  ssize_t n = 0;
  while ((n = ::recv(fd, chunk.data(), chunk.size(), 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
}

// Clients that read slowly each hold their queue's bytes; together they hold no more than the
// budget, and a computer that reads is still given its packets, the largest queues shedding
// their oldest frames for them.
TEST_P(RelayServerTest, ManySlowReadersHoldNoMoreThanTheBudget) {
  ServerOptions o;
  o.rate = uint64_t{1} << 40;
  o.queue_bytes = 256 * 1024;
  o.queue_total = 1024 * 1024;
  start(o);
  auto sender = open(1);
  std::vector<std::unique_ptr<RelayLink>> sleepers;  // never read
  for (uint8_t i = 10; i < 18; ++i) sleepers.push_back(open(i));
  std::vector<uint8_t> packet(16 * 1024, 1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->metrics().dropped_budget == 0 && std::chrono::steady_clock::now() < until) {
    for (uint8_t i = 10; i < 18; ++i)
      for (int n = 0; n < 8; ++n) ASSERT_TRUE(sender->send_packet(key_of_seed(i), packet));
    ASSERT_TRUE(sender->send(PingFrame{1}));
    ASSERT_TRUE(read_until<PongFrame>(*sender));
    EXPECT_LE(server_->metrics().queued_bytes, o.queue_total);
  }
  auto m = server_->metrics();
  EXPECT_GT(m.dropped_budget, 0u);
  EXPECT_LE(m.queued_bytes, o.queue_total);
  EXPECT_EQ(m.queue_budget, o.queue_total);
  EXPECT_NE(http_get("/metrics").find("marrowvane_relay_queued_bytes "), std::string::npos);

  auto reader = open(2);
  std::vector<uint8_t> hello{4, 2};
  ASSERT_TRUE(sender->send_packet(key_of_seed(2), hello));
  auto got = read_until<RecvPacketFrame>(*reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->packet, hello);
}

INSTANTIATE_TEST_SUITE_P(OverHttpAndHttps, RelayServerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// A proven client from a loopback address of the test's choosing, over plain HTTP.
std::unique_ptr<RelayLink> open_from(uint16_t port, const std::string& from, uint8_t seed, std::string& failure) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    failure = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  auto stream = accept_stream(fd, nullptr, std::chrono::seconds(10)).value();
  stream->set_read_timeout(std::chrono::seconds(10));
  auto link = RelayLink::over(std::move(stream), "127.0.0.1", "/relay", seed_of(seed));
  if (!link) {
    failure = link.error().chain();
    return nullptr;
  }
  return std::move(*link);
}

// A relay over plain HTTP on loopback with room for twelve connections.
std::unique_ptr<RelayServer> relay_of_twelve() {
  ServerOptions o;
  o.listen = "127.0.0.1:0";
  o.path = "/relay";
  o.stun_port.reset();
  o.max_clients = 12;
  return RelayServer::start(o).value();
}

// A relay filled by proven clients from a few addresses still takes a computer from another:
// the largest block's newest client makes room, and the newcomer talks to its peer.
TEST(RelayServerBlocks, AServerFullOfProvenClientsTakesANewcomerFromAnotherAddress) {
  auto server = relay_of_twelve();
  std::vector<std::unique_ptr<RelayLink>> crowd;
  std::string failure;
  uint8_t seed = 100;
  for (auto [from, count] : {std::pair{"127.0.1.1", 6}, {"127.0.1.2", 4}, {"127.0.1.3", 2}})
    for (int i = 0; i < count; ++i) {
      crowd.push_back(open_from(server->port(), from, seed++, failure));
      ASSERT_TRUE(crowd.back()) << failure;
    }
  ASSERT_EQ(server->metrics().clients, 12u);
  // The largest block cannot claim another place.
  EXPECT_FALSE(open_from(server->port(), "127.0.1.1", seed++, failure));
  EXPECT_EQ(failure, "the relay answered 503 Service Unavailable");

  auto a = open_from(server->port(), "127.0.2.1", 1, failure);
  ASSERT_TRUE(a) << failure;
  auto b = open_from(server->port(), "127.0.2.2", 2, failure);
  ASSERT_TRUE(b) << failure;
  EXPECT_EQ(a->welcome().observed.substr(0, 10), "127.0.2.1:");
  std::vector<uint8_t> packet{5, 6, 7};
  ASSERT_TRUE(a->send_packet(key_of_seed(2), packet));
  auto got = read_until<RecvPacketFrame>(*b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, key_of_seed(1));
  EXPECT_EQ(got->packet, packet);
  // The two places came from the largest block, its newest clients first.
  auto m = server->metrics();
  EXPECT_EQ(m.cut_for_room, 2u);
  EXPECT_EQ(m.clients, 12u);
  ASSERT_TRUE(a->send_packet(key_of_seed(105), packet));
  auto gone = read_until<PeerGoneFrame>(*a);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->key, key_of_seed(105));
  ASSERT_TRUE(a->send_packet(key_of_seed(103), packet));
  EXPECT_TRUE(read_until<RecvPacketFrame>(*crowd[3]));
}

// A relay filled by one client from each of many addresses of one range still takes a computer
// from another range, while that range, every address of it holding one place, claims none.
TEST(RelayServerBlocks, AServerFullOfOneRangeTakesANewcomerFromAnother) {
  auto server = relay_of_twelve();
  std::vector<std::unique_ptr<RelayLink>> crowd;
  std::string failure;
  for (uint8_t i = 0; i < 12; ++i) {
    crowd.push_back(open_from(server->port(), fmt::format("127.0.1.{}", i + 1), 100 + i, failure));
    ASSERT_TRUE(crowd.back()) << failure;
  }
  EXPECT_FALSE(open_from(server->port(), "127.0.1.99", 99, failure));
  EXPECT_EQ(failure, "the relay answered 503 Service Unavailable");
  auto newcomer = open_from(server->port(), "127.0.2.1", 1, failure);
  ASSERT_TRUE(newcomer) << failure;
  ASSERT_TRUE(newcomer->send(PingFrame{7}));
  EXPECT_TRUE(read_until<PongFrame>(*newcomer));
  auto m = server->metrics();
  EXPECT_EQ(m.cut_for_room, 1u);
  EXPECT_EQ(m.clients, 12u);
}

}  // namespace
