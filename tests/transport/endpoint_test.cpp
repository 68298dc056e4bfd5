// Behaviour both endpoints share: the QUIC endpoint on loopback and the in-memory network run
// the same cases.
#include <atomic>

#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class EndpointTest : public ::testing::TestWithParam<Kind> {};

TEST_P(EndpointTest, TwoWayAndOneWayStreamsCarryDataInOrder) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    EXPECT_EQ(c->b->remote_key(), p.a->own_key());
    EXPECT_EQ(c->a->remote_key(), p.b->own_key());
    EXPECT_EQ(c->b->alpn(), "marrowvane/4");

    // Two-way: a question and its echo.
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    auto hello = bytes_of("hello");
    CO_ASSERT_OK(co_await bi->send->write_all(hello));
    auto peer_bi = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer_bi);
    auto got = co_await peer_bi->recv->read_exact(5);
    CO_ASSERT_OK(got);
    EXPECT_EQ(text_of(*got), "hello");
    CO_ASSERT_OK(co_await peer_bi->send->write_all(*got));
    auto echo = co_await bi->recv->read_exact(5);
    CO_ASSERT_OK(echo);
    EXPECT_EQ(*echo, hello);

    // One-way: 3 MiB in chunks handed over without copying, more than the connection's window.
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    std::vector<Bytes> chunks;
    Bytes whole;
    for (int i = 0; i < 3; ++i) {
      chunks.push_back(pattern(1 << 20, static_cast<uint8_t>(i)));
      whole.insert(whole.end(), chunks.back().begin(), chunks.back().end());
    }
    auto writer = [&]() -> asio::awaitable<Status> {
      auto op = (*uni)->write_chunks(std::move(chunks));
      auto st = co_await std::move(op);
      if (st) (*uni)->finish();
      co_return st;
    };
    auto reader = [&]() -> asio::awaitable<Result<Bytes>> {
      auto in = co_await c->b->accept_uni();
      if (!in) co_return tl::unexpected<Error>(in.error());
      Bytes all;
      for (;;) {
        auto chunk = co_await (*in)->read_chunk(100000);
        if (!chunk) co_return tl::unexpected<Error>(chunk.error());
        if (!*chunk) break;
        EXPECT_LE((*chunk)->size(), 100000u);
        all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
      }
      co_return all;
    };
    auto w = writer();
    auto r = reader();
    auto [wst, rd] = co_await (std::move(w) && std::move(r));
    CO_ASSERT_OK(wst);
    CO_ASSERT_OK(rd);
    EXPECT_TRUE(*rd == whole);
    // Everything was read and acknowledged: the stream is done without a stop code.
    auto stopped = co_await (*uni)->stopped();
    CO_ASSERT_OK(stopped);
    EXPECT_FALSE(stopped->has_value());
    c->a->close(0, "bye");
  }());
}

TEST_P(EndpointTest, ExactReadReportsAnEarlyEnd) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(bytes_of("abc")));
    bi->send->finish();
    auto peer = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer);
    auto r = co_await peer->recv->read_exact(5);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "stream finished early (3 bytes read)");
    // The clean end reads as nothing.
    auto end = co_await peer->recv->read_chunk(10);
    CO_ASSERT_OK(end);
    EXPECT_FALSE(end->has_value());
  }());
}

TEST_P(EndpointTest, ResetAndStopReachTheOtherSide) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(bytes_of("x")));
    auto peer = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer);
    CO_ASSERT_OK(co_await peer->recv->read_exact(1));

    // a resets its sending half: b's read fails with the code.
    bi->send->reset(7);
    auto r = co_await peer->recv->read_chunk(10);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().message(), "stream reset by peer (code 7)");

    // b stops reading a one-way stream: a learns the code and its writes fail.
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    CO_ASSERT_OK(co_await (*uni)->write_all(bytes_of("y")));
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await (*in)->read_exact(1));
    (*in)->stop(9);
    auto stopped = co_await (*uni)->stopped();
    CO_ASSERT_OK(stopped);
    EXPECT_EQ(*stopped, std::optional<uint64_t>(9));
    auto w = co_await (*uni)->write_all(bytes_of("z"));
    CO_ASSERT(!w);
    EXPECT_NE(w.error().message().find("stopped by peer"), std::string::npos) << w.error().message();
  }());
}

TEST_P(EndpointTest, DatagramsGoBothWaysAndOversizedOnesAreRefused) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto max = c->a->max_datagram_size();
    CO_ASSERT(max.has_value());
    EXPECT_GE(*max, 1100u);
    EXPECT_LE(*max, 1200u);
    CO_ASSERT_OK(c->a->send_datagram(bytes_of("ping")));
    auto d = co_await c->b->read_datagram();
    CO_ASSERT_OK(d);
    EXPECT_EQ(text_of(*d), "ping");
    CO_ASSERT_OK(c->b->send_datagram(pattern(*c->b->max_datagram_size())));
    auto back = co_await c->a->read_datagram();
    CO_ASSERT_OK(back);
    EXPECT_EQ(back->size(), *c->b->max_datagram_size());
    auto big = c->a->send_datagram(Bytes(*max + 1));
    CO_ASSERT(!big);
    EXPECT_NE(big.error().message().find("larger than"), std::string::npos);
  }());
}

TEST_P(EndpointTest, CloseCodeAndReasonReachThePeer) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto waiting = c->b->accept_bi();
    c->a->close(1, "rejected");
    auto pending = co_await std::move(waiting);
    EXPECT_FALSE(pending);
    auto why = co_await c->b->closed();
    CO_ASSERT_OK(why);
    EXPECT_EQ(why->kind, CloseKind::ApplicationClosed);
    EXPECT_EQ(why->code, 1u);
    EXPECT_EQ(why->reason, "rejected");
    auto mine = c->a->close_reason();
    CO_ASSERT(mine.has_value());
    EXPECT_EQ(mine->kind, CloseKind::LocallyClosed);
    EXPECT_FALSE(c->a->send_datagram(bytes_of("late")));
    auto open = co_await c->a->open_bi();
    EXPECT_FALSE(open);
  }());
}

TEST_P(EndpointTest, OpeningWaitsWhileThePeersLimitIsReached) {
  auto p = Pair::make(GetParam());  // the peer allows one two-way stream at first
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto first = co_await c->a->open_bi();
    CO_ASSERT_OK(first);
    CO_ASSERT_OK(co_await first->send->write_all(bytes_of("1")));
    auto second = co_await (c->a->open_bi() || sleep_for(300ms));
    EXPECT_EQ(second.index(), 1u) << "a second stream opened beyond the peer's limit";
    c->b->set_max_concurrent_bi(512);
    auto third = co_await (c->a->open_bi() || sleep_for(10s));
    CO_ASSERT(third.index() == 0);
    CO_ASSERT_OK(std::get<0>(third));
  }());
}

TEST_P(EndpointTest, TheReceiveWindowHoldsBackWritesUntilRaised) {
  auto p = Pair::make(GetParam());  // 256 KiB until the peer is admitted
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto big = pattern(4 << 20);
    asio::co_spawn(ex, [&, done]() -> asio::awaitable<void> {
      auto st = co_await bi->send->write_all(big);
      EXPECT_TRUE(st);
      done->store(true);
    }, asio::detached);
    co_await sleep_for(400ms);
    EXPECT_FALSE(done->load()) << "4 MiB went out although nobody read and the window is 256 KiB";
    c->b->set_receive_window(32 << 20);
    for (int i = 0; i < 200 && !done->load(); ++i) co_await sleep_for(50ms);
    EXPECT_TRUE(done->load());
    // Nothing was lost on the way.
    auto peer = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer);
    auto all = co_await peer->recv->read_exact(big.size());
    CO_ASSERT_OK(all);
    EXPECT_TRUE(*all == big);
  }());
}

// A stream fed in bursts may leave more behind it than the endpoint's own depth: its writes
// return while the peer's window holds the bytes back, and nothing is lost.
TEST_P(EndpointTest, AStreamsWriteAheadLetsWritesReturnBeforeTheBytesGo) {
  if (GetParam() != Kind::Quic) GTEST_SKIP() << "the in-memory transport keeps no bytes unsent";
  auto p = Pair::make(GetParam());  // 256 KiB until the peer is admitted
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    bi->send->set_write_ahead(8 << 20);
    auto big = pattern(4 << 20);
    // Within the stream's depth: the write does not wait for the peer to read.
    auto wrote = co_await (bi->send->write_all(big) || sleep_for(5s));
    CO_ASSERT(wrote.index() == 0);
    CO_ASSERT_OK(std::get<0>(wrote));
    c->b->set_receive_window(32 << 20);
    auto peer = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer);
    auto all = co_await peer->recv->read_exact(big.size());
    CO_ASSERT_OK(all);
    EXPECT_TRUE(*all == big);
  }());
}

// A reader that needs a whole frame is woken once it is all there, not at its first bytes; the
// stream's end answers it with what came, and a minimum beyond the receive window's reach is
// answered with less rather than waiting for bytes the peer may not send yet.
TEST_P(EndpointTest, AReadOfAtLeastWaitsForItsMinimumOrTheEnd) {
  if (GetParam() != Kind::Quic) GTEST_SKIP() << "the in-memory transport answers as read_chunk does";
  TransportSettings sb;
  sb.max_concurrent_bi = 2;
  auto p = Pair::make(GetParam(), {}, sb);  // a receive window of 256 KiB until the peer is admitted
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    const auto all = pattern(6000 + 10);
    auto part = [&](size_t from, size_t to) { return Bytes(all.begin() + from, all.begin() + to); };
    CO_ASSERT_OK(co_await bi->send->write_all(part(0, 1000)));
    auto peer = co_await c->b->accept_bi();
    CO_ASSERT_OK(peer);
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<std::optional<Result<std::optional<Bytes>>>>();
    asio::co_spawn(ex, [recv = peer->recv.get(), got]() -> asio::awaitable<void> {
      *got = co_await recv->read_at_least(6000, 10000);
    }, asio::detached);
    co_await sleep_for(300ms);
    EXPECT_FALSE(got->has_value()) << "answered with 1000 of the 6000 bytes it waits for";
    CO_ASSERT_OK(co_await bi->send->write_all(part(1000, 6000)));
    for (int i = 0; i < 100 && !got->has_value(); ++i) co_await sleep_for(50ms);
    CO_ASSERT(got->has_value());
    CO_ASSERT_OK(**got);
    CO_ASSERT((***got).has_value());
    EXPECT_TRUE(****got == part(0, 6000));

    // The end answers a read with fewer bytes than it asked for, then the end itself.
    CO_ASSERT_OK(co_await bi->send->write_all(part(6000, 6010)));
    CO_ASSERT_OK(bi->send->finish());
    auto tail = co_await (peer->recv->read_at_least(100, 1000) || sleep_for(5s));
    CO_ASSERT(tail.index() == 0);
    CO_ASSERT_OK(std::get<0>(tail));
    CO_ASSERT(std::get<0>(tail)->has_value());
    EXPECT_TRUE(**std::get<0>(tail) == part(6000, 6010));
    auto end = co_await peer->recv->read_at_least(100, 1000);
    CO_ASSERT_OK(end);
    EXPECT_FALSE(end->has_value());

    // More than the window lets the peer send unread: answered once the capped minimum is there.
    auto second = co_await c->a->open_bi();
    CO_ASSERT_OK(second);
    CO_ASSERT_OK(co_await second->send->write_all(pattern(200 << 10, 1)));
    auto arriving = co_await c->b->accept_bi();
    CO_ASSERT_OK(arriving);
    auto big = co_await (arriving->recv->read_at_least(4 << 20, 8 << 20) || sleep_for(5s));
    // Otherwise it waited for more than the window lets the peer send.
    CO_ASSERT(big.index() == 0);
    CO_ASSERT_OK(std::get<0>(big));
    CO_ASSERT(std::get<0>(big)->has_value());
    EXPECT_GE((**std::get<0>(big)).size(), 32u << 10);
  }());
}

TEST_P(EndpointTest, ClosingTheEndpointEndsAcceptAndConnections) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto waiting = p.b->accept();
    co_await p.b->close("shutting down");
    auto none = co_await std::move(waiting);
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(p.b->is_closed());
    auto why = co_await c->a->closed();
    CO_ASSERT_OK(why);
    EXPECT_EQ(why->kind, CloseKind::ApplicationClosed);
    EXPECT_EQ(why->reason, "shutting down");
  }());
}

INSTANTIATE_TEST_SUITE_P(Both, EndpointTest, ::testing::Values(Kind::Quic, Kind::Memory), kind_name);

}  // namespace
}  // namespace marrowvane_transport::testing
