// Frame reads on real QUIC streams over loopback, in real time: the transport wakes a body's
// reader once the whole rest has come, so a body slower than its 30 s wait must still be taken
// in as far as it came, and only a wait that saw no byte may give it up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <memory>

#include "net/framing.h"
#include "transport/helpers.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using marrowvane_transport::Connection;
using marrowvane_transport::SendStream;
namespace tt = marrowvane_transport::testing;
using Clock = std::chrono::steady_clock;

// A one-way stream from a to b whose first bytes are `first`.
struct OneWay {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};
asio::awaitable<Result<OneWay>> one_way(tt::Connected& c, const Bytes& first) {
  auto out = co_await c.a->open_uni();
  if (!out) co_return fail(std::move(out.error()));
  if (auto w = co_await (*out)->write_all(first); !w) co_return fail(std::move(w.error()));
  auto in = co_await c.b->accept_uni();
  if (!in) co_return fail(std::move(in.error()));
  co_return OneWay{std::move(*out), std::move(*in)};
}

// A pair whose accepting side takes two one-way streams at once.
tt::Pair quic_pair() {
  marrowvane_transport::TransportSettings accepting;
  accepting.max_concurrent_uni = 2;
  return tt::Pair::make(tt::Kind::Quic, {}, accepting);
}

Bytes with_length(size_t length, std::span<const uint8_t> body) {
  Bytes out(4);
  put_frame_length(out.data(), static_cast<uint32_t>(length));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Both at once, so the case takes as long as the slower of them: one body comes 500 bytes every
// 10 s and is read whole after 40 s; the other stops 40 bytes short and is given up.
TEST(FramingOverQuic, SlowBodyIsReadWholeAndAStalledOneFails) {
  auto pair = quic_pair();
  tt::run(
      [&]() -> asio::awaitable<void> {
        auto c = co_await tt::connect_pair(pair);
        CO_ASSERT_OK(c);
        const Bytes body = tt::pattern(2500, 3);
        constexpr size_t kPiece = 500;
        auto slow = co_await one_way(*c, with_length(body.size(), std::span(body).first(kPiece)));
        CO_ASSERT_OK(slow);
        auto stalled = co_await one_way(*c, with_length(100, Bytes(60, 9)));
        CO_ASSERT_OK(stalled);
        const auto stalled_written = Clock::now();

        auto trickle = [&]() -> asio::awaitable<Status> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (size_t at = kPiece; at < body.size(); at += kPiece) {
            timer.expires_after(10s);
            co_await timer.async_wait(asio::use_awaitable);
            auto w = co_await slow->send->write_all(std::span(body).subspan(at, kPiece));
            if (!w) co_return w;
          }
          co_return Status{};
        };
        auto read_slow = [&]() -> asio::awaitable<Result<Bytes>> {
          co_return co_await read_frame_with_deadline(*slow->recv, MAX_FRAME);
        };
        auto read_stalled = [&]() -> asio::awaitable<std::pair<Result<Bytes>, Clock::time_point>> {
          auto got = co_await read_frame_with_deadline(*stalled->recv, MAX_FRAME);
          co_return std::pair(std::move(got), Clock::now());
        };
        auto [sent, slow_got, stalled_got] = co_await (trickle() && read_slow() && read_stalled());

        CO_ASSERT_OK(sent);
        CO_ASSERT_OK(slow_got);
        EXPECT_TRUE(*slow_got == body) << slow_got->size() << " bytes";
        auto& [stall, failed_at] = stalled_got;
        CO_ASSERT(!stall);
        EXPECT_EQ(stall.error().message(), "a frame stopped arriving 40 bytes short");
        EXPECT_GE(failed_at - stalled_written, 30s) << "given up before 30 s without a byte";
      }(),
      120s);
}

// A head cut short by the stream's end counts the head bytes that came, though they came
// together with the length and were taken without a wait.
TEST(FramingOverQuic, HeadCutShortCountsItsBytes) {
  auto pair = quic_pair();
  tt::run([&]() -> asio::awaitable<void> {
    auto c = co_await tt::connect_pair(pair);
    CO_ASSERT_OK(c);
    auto cut = co_await one_way(*c, with_length(14, Bytes(5, 1)));
    CO_ASSERT_OK(cut);
    CO_ASSERT_OK(cut->send->finish());
    auto got = co_await read_headed_frame(*cut->recv, MAX_FRAME, 14);
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().message(), "stream finished early (5 bytes read)");
  }());
}

}  // namespace
}  // namespace marrowvane_net
