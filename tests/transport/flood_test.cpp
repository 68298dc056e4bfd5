// Hostile arrivals: packets of an unknown QUIC version, and floods of Initial packets from one
// socket while a connection carries data.
#include "tests/transport/helpers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

// A long-header Initial of the given version, padded to the 1,200 bytes a client must send,
// with a random connection ID and an undecryptable payload.
Bytes initial(uint32_t version, uint8_t salt) {
  Bytes b;
  b.push_back(0xc3);
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(version >> (8 * i)));
  b.push_back(18);
  for (int i = 0; i < 18; ++i) b.push_back(static_cast<uint8_t>(randombytes_random()));
  b.push_back(8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(i + salt));
  b.push_back(0);  // no token
  size_t rest = 1200 - b.size() - 2;
  b.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
  b.push_back(static_cast<uint8_t>(rest));
  auto body = pattern(rest, salt);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

QuicConfig flood_config(TransportSettings s = {}) {
  QuicConfig c;
  c.secret_key = new_seed();
  c.alpns = {"marrowvane/4"};
  c.settings = s;
  return c;
}

TEST(QuicFlood, AnUnknownVersionIsAnsweredWithTheVersionsWeSpeak) {
  auto b = bind_quic(flood_config()).value();
  RawSocket peer;
  peer.send_to(b->local_addresses().at(0), initial(0x1a2a3a4a, 1));
  auto answer = peer.receive(3000);
  ASSERT_TRUE(answer.has_value()) << "no Version Negotiation within 3 s";
  ASSERT_GE(answer->size(), 7u + 18 + 8 + 4);
  EXPECT_EQ((*answer)[0] & 0x80, 0x80);
  EXPECT_EQ(Bytes(answer->begin() + 1, answer->begin() + 5), Bytes(4, 0)) << "not a Version Negotiation packet";
  Bytes v1{0, 0, 0, 1};
  EXPECT_NE(std::search(answer->begin(), answer->end(), v1.begin(), v1.end()), answer->end());
  EXPECT_EQ(endpoint_stats(*b).version_negotiations, 1u);
  // A datagram too small to be a client's first is not answered (no amplification).
  auto small = initial(0x1a2a3a4a, 2);
  small.resize(600);
  peer.send_to(b->local_addresses().at(0), small);
  EXPECT_FALSE(peer.receive(300).has_value());
}

// An extra transport whose first packet holds up the endpoint's thread, which sends it, until
// the test lets it go on; it carries nothing anywhere.
class StallingTransport final : public ExtraTransport {
 public:
  std::atomic<bool> held{false};
  void go_on() {
    {
      std::lock_guard lk(mu_);
      go_ = true;
    }
    cv_.notify_all();
  }
  Status start(Deliver) override { return {}; }
  void send(std::string_view, std::span<const uint8_t>, std::optional<size_t>) override {
    if (held.exchange(true)) return;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return go_; });
  }
  void stop() override { go_on(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
};

// Packets that piled up in the socket while the endpoint's thread was held up are all read once
// it is free, more than one turn of reading takes, though nothing arrives after them to say the
// socket is readable again.
TEST(QuicFlood, APileOfPacketsIsReadToTheEndWithNothingArrivingAfterIt) {
  // More than a turn of reading (64), within a socket buffer of the system's default limit.
  constexpr uint64_t kPile = 160;
  auto stalling = std::make_shared<StallingTransport>();
  auto config = flood_config();
  config.extra = stalling;
  auto b = bind_quic(config).value();
  run([&]() -> asio::awaitable<void> {
    // A dial through the extra transport holds b's thread in its first send.
    PeerAddr nowhere;
    nowhere.key = public_key_of(new_seed()).value();
    nowhere.extra = {"cable"};
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [b, nowhere]() -> asio::awaitable<void> { (void)co_await b->connect(nowhere, "marrowvane/4"); },
        asio::detached);
    for (int i = 0; i < 500 && !stalling->held; ++i) co_await sleep_for(10ms);
    CO_ASSERT(stalling->held);
    RawSocket peer;
    for (uint64_t i = 0; i < kPile; ++i)
      peer.send_to(b->local_addresses().at(0), initial(0x1a2a3a4a, static_cast<uint8_t>(i)));
    stalling->go_on();
    for (int i = 0; i < 500 && endpoint_stats(*b).version_negotiations < kPile; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(endpoint_stats(*b).version_negotiations, kPile);
    co_await b->close();
  }());
}

TEST(QuicFlood, ArrivalsProveTheirAddressWithARetryTokenPastTheThreshold) {
  TransportSettings sb;
  sb.retry_threshold = 0;  // every arrival must validate
  auto p = Pair::make(Kind::Quic, {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    EXPECT_GE(endpoint_stats(*p.b).retries_sent, 1u);
    CO_ASSERT_OK(c->a->send_datagram(bytes_of("validated")));
    auto d = co_await c->b->read_datagram();
    CO_ASSERT_OK(d);
    EXPECT_EQ(endpoint_stats(*p.b).handshakes_in_progress, 0u);
  }());
}

TEST(QuicFlood, AFloodOfInitialsFromOneSocketIsCappedAndATransferStillCompletes) {
  TransportSettings sb;
  sb.receive_window = 16 << 20;
  sb.attempts_per_source_per_second = 100;
  auto p = Pair::make(Kind::Quic, {}, sb);
  std::atomic<bool> stop{false};
  std::thread flood;
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto target = p.b->local_addresses().at(0);
    const auto flood_began = std::chrono::steady_clock::now();
    flood = std::thread([&] {
      RawSocket attacker;
      for (int i = 0; !stop.load() && i < 20000; ++i) attacker.send_to(target, initial(1, static_cast<uint8_t>(i)));
    });
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    auto data = pattern(8 << 20, 5);
    auto writer = [&]() -> asio::awaitable<Status> {
      auto st = co_await bi->send->write_all(data);
      bi->send->finish();
      co_return st;
    };
    auto reader = [&]() -> asio::awaitable<Result<Bytes>> {
      auto in = co_await c->b->accept_bi();
      if (!in) co_return tl::unexpected<Error>(in.error());
      co_return co_await in->recv->read_exact(data.size());
    };
    auto [w, r] = co_await (writer() && reader());
    CO_ASSERT_OK(w);
    CO_ASSERT_OK(r);
    EXPECT_TRUE(*r == data);
    flood.join();  // all 20,000 went out
    auto st = endpoint_stats(*p.b);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
    // One address may start only so many attempts a second (with a burst of as many): whatever
    // else of the junk arrived (a loaded machine drops some in the socket, and spreads the rest
    // over more seconds) was dropped before any connection state was built for it.
    EXPECT_GT(st.initials_received, 2000u);
    const double started = static_cast<double>(st.initials_received - st.initials_refused - st.retries_sent);
    EXPECT_LE(started, sb.attempts_per_source_per_second * (seconds + 1) + 2)
        << st.initials_refused << " of " << st.initials_received << " refused in " << seconds << " s";
    EXPECT_LE(st.handshakes_in_progress, uint64_t{sb.max_handshakes_per_source});
    // A genuine dial from the same address still gets through, by way of a Retry.
    auto again = co_await connect_pair(p);
    CO_ASSERT_OK(again);
  }(), 60s);
  stop = true;
  if (flood.joinable()) flood.join();
}

}  // namespace
}  // namespace marrowvane_transport::testing
