// Closing an endpoint while its handles are still held, waited on and used from other threads.
#include <atomic>
#include <thread>

#include "tests/transport/helpers.h"

namespace marrowvane_transport::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class ShutdownTest : public ::testing::TestWithParam<Kind> {};

bool says_endpoint_closed(const Error& e) { return e.message().find("endpoint closed") != std::string::npos; }

TEST_P(ShutdownTest, WaitsAndHandlesOutlivingTheEndpointFailWithEndpointClosed) {
  auto p = Pair::make(GetParam());
  run([&]() -> asio::awaitable<void> {
    auto c = co_await connect_pair(p);
    CO_ASSERT_OK(c);
    auto bi = co_await c->a->open_bi();
    CO_ASSERT_OK(bi);
    CO_ASSERT_OK(co_await bi->send->write_all(bytes_of("x")));
    auto ex = co_await asio::this_coro::executor;
    auto pending_read = asio::co_spawn(ex, c->a->read_datagram(), asio::use_awaitable);
    auto pending_accept = asio::co_spawn(ex, c->a->accept_bi(), asio::use_awaitable);
    co_await sleep_for(20ms);
    p.a.reset();  // the last owner of the endpoint lets go; this does not wait

    auto read = co_await (std::move(pending_read) || sleep_for(5s));
    CO_ASSERT(read.index() == 0);
    CO_ASSERT(!std::get<0>(read));
    EXPECT_TRUE(says_endpoint_closed(std::get<0>(read).error())) << std::get<0>(read).error().message();
    auto accepted = co_await (std::move(pending_accept) || sleep_for(5s));
    CO_ASSERT(accepted.index() == 0);
    CO_ASSERT(!std::get<0>(accepted));
    EXPECT_TRUE(says_endpoint_closed(std::get<0>(accepted).error()));

    // Handles taken before the end fail cleanly, now and later.
    for (int i = 0; i < 2; ++i) {
      auto open = co_await c->a->open_bi();
      CO_ASSERT(!open);
      EXPECT_TRUE(says_endpoint_closed(open.error())) << open.error().message();
      EXPECT_FALSE(c->a->send_datagram(bytes_of("late")));
      auto w = co_await bi->send->write_all(bytes_of("late"));
      EXPECT_FALSE(w);
      c->a->set_max_concurrent_uni(4);
      c->a->close(0, "");
      co_await sleep_for(1500ms);  // by now the endpoint's thread has ended
    }
    // The peer learns of the end.
    auto why = co_await (c->b->closed() || sleep_for(5s));
    CO_ASSERT(why.index() == 0);
    CO_ASSERT_OK(std::get<0>(why));
  }());
}

// Many threads use connections and streams while the endpoints go away under them.
TEST_P(ShutdownTest, EndpointsDestroyedUnderBusyThreadsLeaveNoDanglingState) {
  for (int round = 0; round < 3; ++round) {
    TransportSettings sb;
    sb.max_concurrent_uni = 4;
    auto p = Pair::make(GetParam(), {}, sb);
    std::optional<Connected> c;
    BiStream bi;
    run([&]() -> asio::awaitable<void> {
      auto r = co_await connect_pair(p);
      CO_ASSERT_OK(r);
      c = *r;
      auto s = co_await c->a->open_bi();
      CO_ASSERT_OK(s);
      bi = std::move(*s);
    }());
    ASSERT_TRUE(c);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        auto& conn = t % 2 ? c->a : c->b;
        while (!stop.load()) {
          conn->set_max_concurrent_uni(static_cast<uint64_t>(t + 1));
          conn->set_receive_window(1 << 20);
          (void)conn->send_datagram(bytes_of("busy"));
          (void)conn->close_reason();
          (void)conn->paths();
          (void)conn->max_datagram_size();
          if (t == 0) (void)bi.send->set_priority(t);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 20));
    p.a.reset();
    p.b.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (auto& th : threads) th.join();
    // The busy threads queued much work ahead of the close; it still comes.
    for (int i = 0; i < 500 && !(c->a->close_reason() && c->b->close_reason()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(c->a->close_reason().has_value());
    EXPECT_TRUE(c->b->close_reason().has_value());
    bi = {};
    c.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Both, ShutdownTest, ::testing::Values(Kind::Quic, Kind::Memory), kind_name);

}  // namespace
}  // namespace marrowvane_transport::testing
