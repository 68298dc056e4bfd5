// Bytes that already arrived are taken on the reader's own thread, at once: on QUIC without a
// trip to the endpoint's thread; the in-memory network always waits its turn.
#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

// Polls until the bytes are there (the endpoint's thread may hold its lock for a moment).
std::optional<Result<std::optional<Bytes>>> ready_within(RecvStream& in, size_t max, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto r = in.read_ready(max)) return r;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ReadReady, TakesArrivedBytesInOrderThenTheEnd) {
  TransportSettings sb;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(Kind::Quic, {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto out = co_await c->a->open_uni();
    CO_ASSERT_OK(out);
    CO_ASSERT_OK(co_await (*out)->write_all(bytes_of("hello world")));
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    auto first = ready_within(**in, 5, 5000ms);
    CO_ASSERT(first && *first && **first);
    EXPECT_EQ(text_of(***first), "hello");
    auto rest = ready_within(**in, 100, 5000ms);
    CO_ASSERT(rest && *rest && **rest);
    EXPECT_EQ(text_of(***rest), " world");
    EXPECT_FALSE((*in)->read_ready(100)) << "nothing more arrived: a read would wait";
    (*out)->finish();
    auto end = ready_within(**in, 100, 5000ms);
    CO_ASSERT(end && *end);
    EXPECT_FALSE(**end) << "the clean end, as read_chunk gives it";
  }());
}

// A reader that only ever takes what is there must still open the sender's window: the credit
// it gives leaves at once, though the endpoint's thread has nothing else to do.
TEST(ReadReady, ReadingOnlyWhatArrivedKeepsTheSenderGoing) {
  TransportSettings sb;
  sb.receive_window = sb.stream_receive_window = 64 * 1024;
  sb.max_concurrent_uni = 1;
  auto p = Pair::make(Kind::Quic, {}, sb);
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto out = co_await c->a->open_uni();
    CO_ASSERT_OK(out);
    auto data = pattern(2 << 20, 9);
    bool sender_done = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await (*out)->write_all(data));
      (*out)->finish();
      sender_done = true;
    }, asio::detached);
    auto in = co_await c->b->accept_uni();
    CO_ASSERT_OK(in);
    Bytes all;
    for (;;) {
      auto r = ready_within(**in, 16 * 1024, 5000ms);
      if (!r) {
        ADD_FAILURE() << "stalled after " << all.size() << " bytes";
        co_return;
      }
      CO_ASSERT_OK(*r);
      if (!**r) break;
      all.insert(all.end(), (**r)->begin(), (**r)->end());
      co_await sleep_for(0ms);  // lets the writer's completions run
    }
    EXPECT_TRUE(all == data) << all.size() << " bytes of " << data.size();
    // The sender uses this frame's locals until its write has come back.
    for (int i = 0; i < 5000 && !sender_done; ++i) co_await sleep_for(1ms);
  }(), 60s);
}

}  // namespace
}  // namespace marrowvane_transport::testing
