// Waits given up by a select loop: each case cancels an operation and then uses the same
// primitive again, on the QUIC endpoint and on the in-memory network.
#include <atomic>
#include <set>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "tests/transport/helpers.h"
#include "transport/detail/suspend.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class CancelTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CancelTest, ACancelledDatagramReadLeavesTheNextDatagramWhole) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    for (int round = 0; round < 3; ++round) {
      auto lost = co_await (c->b->read_datagram() || sleep_for(50ms));
      CO_ASSERT(lost.index() == 1);
    }
    CO_ASSERT_OK(c->a->send_datagram(bytes_of("hello")));
    auto d = co_await (c->b->read_datagram() || sleep_for(5s));
    CO_ASSERT(d.index() == 0);
    CO_ASSERT_OK(std::get<0>(d));
    EXPECT_EQ(text_of(*std::get<0>(d)), "hello");
  }());
}

TEST_P(CancelTest, DatagramsRaceCancelledReadsAndNoneIsLost) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    constexpr int kCount = 300;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        EXPECT_TRUE(c->a->send_datagram(bytes_of(std::to_string(i))));
        if (i % 8 == 0) co_await sleep_for(1ms);
      }
    }, asio::detached);
    std::set<std::string> got;
    // The timer often fires while a datagram is on its way to the read it ends.
    for (int pass = 0; got.size() < kCount && pass < 200000; ++pass) {
      asio::steady_timer t(ex);
      t.expires_after(std::chrono::microseconds(pass % 300));
      auto r = co_await (c->b->read_datagram() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        CO_ASSERT_OK(std::get<0>(r));
        got.insert(text_of(*std::get<0>(r)));
      }
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kCount));
  }(), 60s);
}

TEST_P(CancelTest, ACancelledAcceptLeavesTheNextArrivalWorking) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      auto none = co_await (p.b->accept() || sleep_for(50ms));
      CO_ASSERT(none.index() == 1);
    }
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    CO_ASSERT_OK(c->a->send_datagram(bytes_of("up")));
    auto d = co_await c->b->read_datagram();
    CO_ASSERT_OK(d);
  }());
}

TEST_P(CancelTest, CancelledStreamAcceptsLeaveTheNextStreamsOpen) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto no_bi = co_await (c->b->accept_bi() || sleep_for(50ms));
    CO_ASSERT(no_bi.index() == 1);
    auto no_uni = co_await (c->b->accept_uni() || sleep_for(50ms));
    CO_ASSERT(no_uni.index() == 1);

    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(bytes_of("two-way")));
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    CO_ASSERT_OK(co_await (*uni)->write_all(bytes_of("one-way")));

    auto in_bi = co_await c->b->accept_bi();
    CO_ASSERT_OK(in_bi);
    auto got = co_await in_bi->recv->read_exact(7);
    CO_ASSERT_OK(got);
    EXPECT_EQ(text_of(*got), "two-way");
    // The stream was not stopped behind our back: the answer goes through.
    CO_ASSERT_OK(co_await in_bi->send->write_all(bytes_of("ok")));
    auto answer = co_await bi->recv->read_exact(2);
    CO_ASSERT_OK(answer);

    auto in_uni = co_await c->b->accept_uni();
    CO_ASSERT_OK(in_uni);
    auto got_uni = co_await (*in_uni)->read_exact(7);
    CO_ASSERT_OK(got_uni);
    EXPECT_EQ(text_of(*got_uni), "one-way");
  }());
}

TEST_P(CancelTest, ACancelledOpenLeavesNoStrayStreamAtThePeer) {
  auto p = Pair::make(GetParam());  // the peer allows one two-way stream at first
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto first = co_await c->a->open_bi();
    CO_ASSERT_OK(first);
    CO_ASSERT_OK(co_await first->send->write_all(bytes_of("1")));
    auto gave_up = co_await (c->a->open_bi() || sleep_for(100ms));
    CO_ASSERT(gave_up.index() == 1);
    c->b->set_max_concurrent_bi(8);
    auto third = co_await (c->a->open_bi() || sleep_for(10s));
    CO_ASSERT(third.index() == 0);
    CO_ASSERT_OK(std::get<0>(third));
    CO_ASSERT_OK(co_await std::get<0>(third)->send->write_all(bytes_of("3")));

    for (std::string want : {"1", "3"}) {
      auto in = co_await c->b->accept_bi();
      CO_ASSERT_OK(in);
      auto got = co_await in->recv->read_exact(1);
      CO_ASSERT_OK(got);
      EXPECT_EQ(text_of(*got), want);
    }
  }());
}

TEST_P(CancelTest, StreamReadsRacingTimersLoseNoBytes) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    auto data = pattern(2 << 20, 3);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < data.size(); off += 4096) {
        EXPECT_TRUE(co_await (*uni)->write_all(std::span(data).subspan(off, 4096)));
        if (off % (64 * 4096) == 0) co_await sleep_for(1ms);
      }
      (*uni)->finish();
    }, asio::detached);
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    Bytes all;
    for (int pass = 0; pass < 1000000; ++pass) {
      asio::steady_timer t(ex);
      t.expires_after(std::chrono::microseconds(pass % 200));
      auto r = co_await ((*in)->read_chunk(3000) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) continue;
      CO_ASSERT_OK(std::get<0>(r));
      if (!*std::get<0>(r)) break;
      all.insert(all.end(), std::get<0>(r)->value().begin(), std::get<0>(r)->value().end());
    }
    EXPECT_TRUE(all == data) << all.size() << " bytes of " << data.size();
  }(), 60s);
}

// Bytes a reader gave back were already counted as read once; reading them again must not
// widen the peer's window a second time, or every cancelled read lets the peer send more.
TEST_P(CancelTest, BytesGivenBackByACancelledReadAreCreditedOnce) {
  constexpr uint64_t kWindow = 64 * 1024;
  constexpr size_t kRead = 8 * 1024, kWrite = 4 * 1024, kTotal = 1 << 20;
  TransportSettings sa, sb;
  sa.send_window = 1;  // a write returns once its bytes went out, so finished writes count sent bytes
  sb.receive_window = sb.stream_receive_window = kWindow;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), sa, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    auto data = pattern(kTotal, 5);
    std::atomic<size_t> written{0};
    bool sender_done = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < data.size(); off += kWrite) {
        EXPECT_TRUE(co_await (*uni)->write_all(std::span(data).subspan(off, kWrite)));
        written += kWrite;
      }
      (*uni)->finish();
      sender_done = true;
    }, asio::detached);
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    co_await sleep_for(200ms);  // the window fills
    // The reader's thread is busy while its read completes, then cancels: the bytes go back.
    // A read that found its bytes already there may have ended before the cancel: what it took
    // is the reader's, and only that may widen the window.
    Bytes all;
    // Each read ends before the next starts, as a caller's next read comes after its cancelled
    // one: its signal must outlive it, and the bytes it gives back go ahead of the next read's.
    int ended = 0;
    for (int i = 0; i < 20; ++i) {
      asio::cancellation_signal cancel;
      asio::co_spawn(ex, (*in)->read_chunk(kRead),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<std::optional<Bytes>> r) {
                       if (r && *r) all.insert(all.end(), (*r)->begin(), (*r)->end());
                       ++ended;
                     }));
      std::this_thread::sleep_for(20ms);
      cancel.emit(asio::cancellation_type::terminal);
      co_await sleep_for(5ms);
      for (int wait = 0; wait < 5000 && ended <= i; ++wait) co_await sleep_for(1ms);
      CO_ASSERT(ended == i + 1);
    }
    co_await sleep_for(300ms);  // the peer sends whatever credit it has
    EXPECT_LE(written.load(), kWindow + all.size() + kRead + kWrite);
    while (all.size() < kTotal) {
      auto r = co_await (*in)->read_chunk(64 * 1024);
      CO_ASSERT_OK(r);
      if (!*r) break;
      all.insert(all.end(), (*r)->begin(), (*r)->end());
    }
    EXPECT_TRUE(all == data) << all.size() << " bytes of " << data.size();
    // The sender's last write may still be on its way back: it uses this frame's locals.
    for (int i = 0; i < 5000 && !sender_done; ++i) co_await sleep_for(1ms);
  }(), 60s);
}

// A reader whose timed wait for a whole piece ran out asks what came meanwhile: the bytes its
// cancelled read gave back, then an empty buffer while nothing more is there, never a wait.
TEST_P(CancelTest, AWaitThatRanOutLeavesWhatCameForReadArrived) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(GetParam(), {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto uni = co_await c->a->open_uni();
    CO_ASSERT_OK(uni);
    CO_ASSERT_OK(co_await (*uni)->write_all(bytes_of("hel")));
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    Bytes all;
    auto waited = co_await ((*in)->read_at_least(10, 10) || sleep_for(100ms));
    if (waited.index() == 0) {  // a stream that answers at the first bytes
      CO_ASSERT_OK(std::get<0>(waited));
      CO_ASSERT(*std::get<0>(waited));
      all = **std::get<0>(waited);
    } else {
      auto came = co_await (*in)->read_arrived(10);
      CO_ASSERT_OK(came);
      CO_ASSERT(*came);
      all = **came;
    }
    EXPECT_EQ(text_of(all), "hel");
    auto nothing = co_await (*in)->read_arrived(10);
    CO_ASSERT_OK(nothing);
    CO_ASSERT(*nothing);  // no byte waiting is not the end
    EXPECT_TRUE((*nothing)->empty());

    CO_ASSERT_OK(co_await (*uni)->write_all(bytes_of("lo")));
    CO_ASSERT_OK((*uni)->finish());
    for (;;) {
      auto r = co_await (*in)->read_chunk(10);
      CO_ASSERT_OK(r);
      if (!*r) break;
      all.insert(all.end(), (*r)->begin(), (*r)->end());
    }
    EXPECT_EQ(text_of(all), "hello");
    auto end = co_await (*in)->read_arrived(10);
    CO_ASSERT_OK(end);
    EXPECT_FALSE(*end) << "the clean end, as read_chunk gives it";
  }());
}

INSTANTIATE_TEST_SUITE_P(Both, CancelTest, ::testing::Values(Kind::Quic, Kind::Memory), kind_name);

TEST(WaitQueue, ACancelledWaiterLeavesItsQueueAtOnce) {
  using W = detail::Waiter<Result<int>>;
  detail::WaitQueue<Result<int>> q;
  std::vector<int> delivered;
  auto make = [&] {
    return std::make_shared<W>([&](Result<int> v, W::GiveBack) { delivered.push_back(v ? *v : -1); });
  };
  std::vector<std::shared_ptr<W>> ws;
  for (int i = 0; i < 1000; ++i) {
    ws.push_back(make());
    q.push(ws.back());
  }
  for (size_t i = 0; i + 1 < ws.size(); ++i) ws[i]->cancel();
  EXPECT_EQ(q.size(), 1u);
  auto live = q.pop();
  ASSERT_TRUE(live);
  EXPECT_EQ(live, ws.back());
  // A value offered to a finished waiter stays with the caller.
  Result<int> value = 7;
  EXPECT_TRUE(live->complete(std::move(value)));
  Bytes kept = bytes_of("kept");
  auto done = std::make_shared<detail::Waiter<Result<Bytes>>>([](Result<Bytes>, auto) {});
  done->cancel();
  EXPECT_FALSE(done->complete(std::move(kept)));
  EXPECT_EQ(text_of(kept), "kept");
  EXPECT_EQ(delivered.size(), 1000u);
  EXPECT_EQ(delivered.back(), 7);
}

}  // namespace
}  // namespace marrowvane_transport::testing
