// Datagrams written from the sending thread while the endpoint's own thread is busy with
// streams, timers and arrivals: nothing is torn, each sender's datagrams keep their order, and
// the streams beside them arrive whole.
#include <algorithm>
#include <atomic>
#include <stop_token>
#include <thread>

#include "helpers.h"

namespace marrowvane_transport::testing {
namespace {

constexpr int kSenders = 4;
constexpr int kPerSender = 400;

// Each datagram: sender, then its number (big-endian), then a pattern the receiver checks.
Bytes numbered(int sender, uint32_t n, size_t size) {
  auto d = pattern(size, static_cast<uint8_t>(sender * 7 + n));
  d[0] = static_cast<uint8_t>(sender);
  d[1] = static_cast<uint8_t>(n >> 24);
  d[2] = static_cast<uint8_t>(n >> 16);
  d[3] = static_cast<uint8_t>(n >> 8);
  d[4] = static_cast<uint8_t>(n);
  return d;
}

TEST(QuicDatagramThreads, SendersOnOtherThreadsKeepTheirOrderBesideStreamsBothWays) {
  auto p = Pair::make(Kind::Quic);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto size = c->a->max_datagram_size();
    CO_ASSERT(size && *size >= 64);
    const size_t dsize = std::min<size_t>(*size, 300);

    // Streams both ways keep the endpoint's threads writing and reading the whole time.
    auto ab = co_await c->a->open_bi();
    CO_ASSERT_OK(ab);
    auto ba = co_await c->b->open_bi();
    CO_ASSERT_OK(ba);
    const auto data = pattern(4 << 20);

    std::atomic<bool> go{false};
    // Joined on their own when the frame goes early: a deadline passed destroys it, and a
    // std::thread still joinable there would end the program instead of failing the test.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      // Half the senders write on a's connection, half on b's.
      auto conn = (t % 2 == 0) ? c->a : c->b;
      senders.emplace_back([conn, t, dsize, &go] {
        while (!go.load()) std::this_thread::yield();
        for (uint32_t n = 0; n < kPerSender; ++n) {
          (void)conn->send_datagram(numbered(t, n, dsize));
          if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    go = true;

    std::array<int64_t, kSenders> last;
    last.fill(-1);
    int received = 0, torn = 0, out_of_order = 0;
    auto read_from = [&](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      for (;;) {
        auto d = co_await (conn->read_datagram() || sleep_for(1500ms));
        if (d.index() != 0 || !std::get<0>(d)) co_return;  // quiet for a while: the senders are done
        auto& got = *std::get<0>(d);
        int t = got[0];
        uint32_t n = (uint32_t(got[1]) << 24) | (uint32_t(got[2]) << 16) | (uint32_t(got[3]) << 8) | got[4];
        if (t >= kSenders || got.size() != dsize || got != numbered(t, n, dsize)) {
          ++torn;
          continue;
        }
        if (static_cast<int64_t>(n) <= last[t]) ++out_of_order;
        last[t] = n;
        ++received;
      }
    };
    // The peer sees a stream once something is sent on it: each side writes while the other
    // accepts and reads.
    auto send_on = [&](BiStream& out) -> asio::awaitable<void> {
      CO_ASSERT_OK(co_await out.send->write_all(data));
    };
    auto receive_on = [&](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
      auto in = co_await conn->accept_bi();
      CO_ASSERT_OK(in);
      auto got = co_await in->recv->read_exact(data.size());
      CO_ASSERT_OK(got);
      EXPECT_TRUE(*got == data);
    };
    auto stream_both = [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (send_on(*ab) && send_on(*ba) && receive_on(c->b) && receive_on(c->a));
    };
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (stream_both() && read_from(c->a) && read_from(c->b));
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(out_of_order, 0);
    // Loopback loses little; the queue drops some under pressure, by design.
    EXPECT_GT(received, kSenders * kPerSender / 4);
  }(), 60s);
}

TEST(QuicDatagramThreads, ADatagramLeavesAfterTheOrderStreamBytesSentBeforeIt) {
  auto p = Pair::make(Kind::Quic);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto ab = co_await c->a->open_bi();
    CO_ASSERT_OK(ab);
    const Bytes first(1, 1);
    CO_ASSERT_OK(co_await ab->send->write_all(first));
    auto in = co_await c->b->accept_bi();
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await in->recv->read_exact(1));
    // Both ends order datagrams against the stream; b notes how much of it came before each.
    c->a->set_datagram_hook(*ab->recv, [](std::span<const uint8_t>, std::optional<uint64_t>) { return false; });
    std::atomic<int64_t> arrived_before{-1};
    c->b->set_datagram_hook(*in->recv, [&](std::span<const uint8_t>, std::optional<uint64_t> arrived) {
      arrived_before = arrived ? static_cast<int64_t>(*arrived) : -2;
      return true;
    });
    co_await sleep_for(50ms);

    // Far more than the first congestion window (within the receiver's): the write is done once
    // queued, while most of its bytes wait to be sent; the datagram must wait behind them.
    const auto data = pattern(192 << 10);
    CO_ASSERT_OK(co_await ab->send->write_all(data));
    CO_ASSERT_OK(c->a->send_datagram(Bytes(32, 7)));
    for (int i = 0; i < 500 && arrived_before.load() == -1; ++i) co_await sleep_for(10ms);
    EXPECT_GE(arrived_before.load(), static_cast<int64_t>(data.size()));
    auto got = co_await in->recv->read_exact(data.size());
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == data);
  }(), 60s);
}

// A hook that answers each datagram from the endpoint's thread, as the program answers on
// arrival: every answer reaches the peer, beside sends made meanwhile from another thread.
TEST(QuicDatagramThreads, AHookAnswersEachDatagramFromTheEndpointsThread) {
  auto p = Pair::make(Kind::Quic);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto ba = co_await c->b->open_bi();
    CO_ASSERT_OK(ba);
    const Bytes first(1, 1);
    CO_ASSERT_OK(co_await ba->send->write_all(first));
    auto in = co_await c->a->accept_bi();
    CO_ASSERT_OK(in);
    // A plain pointer: the hook lives in the connection and must not keep it.
    c->b->set_datagram_hook(*ba->recv, [cb = c->b.get()](std::span<const uint8_t> d, std::optional<uint64_t>) {
      Bytes answer(d.begin(), d.end());
      answer.push_back(0xee);
      EXPECT_TRUE(cb->send_datagram(std::move(answer)));
      return true;
    });
    co_await sleep_for(20ms);
    constexpr uint8_t kRounds = 200;
    for (uint8_t i = 0; i < kRounds; ++i) {
      CO_ASSERT_OK(c->a->send_datagram(Bytes{i}));
      // Now and then b sends one of its own from this thread while the answer is made.
      const bool own = i % 10 == 0;
      if (own) CO_ASSERT_OK(c->b->send_datagram(Bytes{i, 0x55}));
      std::vector<Bytes> got;
      for (int n = own ? 2 : 1; n > 0; --n) {
        auto d = co_await (c->a->read_datagram() || sleep_for(5s));
        CO_ASSERT(d.index() == 0);
        CO_ASSERT_OK(std::get<0>(d));
        got.push_back(std::move(*std::get<0>(d)));
      }
      std::vector<Bytes> want{Bytes{i, 0xee}};
      if (own) want.push_back(Bytes{i, 0x55});
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << "round " << int(i);
    }
    c->b->set_datagram_hook(*ba->recv, nullptr);
    co_await sleep_for(20ms);
  }(), 60s);
}

// A loopback relay between a dialler and the endpoint it dials, which drops the first packet
// from the dialler a little longer than `from` bytes once told to.
class LossyRelay {
 public:
  explicit LossyRelay(SocketAddr to) : to_(to) {
    thread_ = std::jthread([this](std::stop_token stop) {
      sockaddr_in dialler{};
      bool known = false;
      Bytes buf(65536);
      while (!stop.stop_requested()) {
        pollfd p{mid_.fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n = recvfrom(mid_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const Bytes packet(buf.begin(), buf.begin() + n);
        if (ntohs(from.sin_port) == to_.port) {
          if (known) (void)sendto(mid_.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dialler), len);
          continue;
        }
        dialler = from;
        known = true;
        // The size of the packet that carries the write, not of a larger path probe.
        if (const size_t from = drop_from_.load(); from && packet.size() >= from && packet.size() < from + 100) {
          drop_from_ = 0;
          dropped_ = true;
          continue;
        }
        mid_.send_to(to_, packet);
      }
    });
  }
  SocketAddr addr() const { return mid_.addr(); }
  void drop_next(size_t from) {
    dropped_ = false;
    drop_from_ = from;
  }
  bool dropped() const { return dropped_.load(); }

 private:
  RawSocket mid_;
  SocketAddr to_;
  std::atomic<size_t> drop_from_{0};
  std::atomic<bool> dropped_{false};
  std::jthread thread_;
};

// A small write made on the writer's thread while the endpoint is idle arms the loss timer from
// there: when its packet is lost, the bytes are sent again at once when that timer runs out,
// not at the next keep-alive or the idle time-out.
TEST(QuicDatagramThreads, AStreamPacketLostAfterAWriteFromAnotherThreadIsSentAgain) {
  using namespace asio::experimental::awaitable_operators;
  TransportSettings quiet;
  quiet.keep_alive = 0ms;
  auto p = Pair::make(Kind::Quic, quiet, quiet);
  LossyRelay relay(p.b_addr.direct.at(0));
  p.b_addr.direct = {relay.addr()};
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto opened = co_await open_one_stream(*c);
    CO_ASSERT_OK(opened);
    BiStream* ab = &opened->ab;
    BiStream* in = &opened->ba;
    for (int round = 0; round < 3; ++round) {
      // Everything acknowledged and both endpoints' threads asleep.
      co_await sleep_for(100ms);
      const auto message = pattern(1000, static_cast<uint8_t>(round));
      relay.drop_next(message.size());
      CO_ASSERT_OK(co_await ab->send->write_all(message));
      auto read = co_await (in->recv->read_exact(message.size()) || sleep_for(5s));
      CO_ASSERT(read.index() == 0);
      auto& got = std::get<0>(read);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, message) << "round " << round;
      EXPECT_TRUE(relay.dropped());
    }
  }(), 30s);
}

}  // namespace
}  // namespace marrowvane_transport::testing
