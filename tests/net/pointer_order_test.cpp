// Pointer moves taken on the transport's thread as they arrive must not overtake the buttons sent
// before them on the control stream: each move that B delivers comes after every button A sent
// before it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/async.h"
#include "net/connect.h"
#include "net/session.h"
#include "quic_computers.h"
#include "transport/helpers.h"
#include "transport/quic.h"

namespace marrowvane_net {
namespace {

using namespace std::chrono_literals;
using marrowvane_transport::Connection;
using protocol::Message;
using Kind = protocol::Message::Kind;

TEST(PointerOrder, MovesArriveAfterTheButtonsSentBeforeThem) {
  asio::io_context io;
  Computer a("Alpha"), b("Bravo");
  a.pair_with(b);
  b.pair_with(a);
  start_networking(io.get_executor(), b.endpoint, b.net, b.config);

  auto body = [&]() -> asio::awaitable<void> {
    marrowvane_transport::PeerAddr to_b;
    to_b.key = b.endpoint->own_key();
    to_b.direct = b.endpoint->local_addresses();
    auto dial = a.endpoint->connect(to_b, std::string(protocol::kAlpn));
    auto dialled = co_await std::move(dial);
    CO_ASSERT(dialled.has_value());
    std::shared_ptr<Connection> conn = *dialled;
    async::spawn(io.get_executor(), [](auto conn, auto config, auto net, std::string id) -> asio::awaitable<void> {
      auto s = run_session(conn, Dialing(id, net), std::nullopt, config, net, true);
      (void)co_await std::move(s);
    }(conn, a.config, a.net, b.net->id()));
    auto op_1 = a.next<NetEvent::Connected>();
    auto a_connected = co_await std::move(op_1);
    auto op_2 = b.next<NetEvent::Connected>();
    auto b_connected = co_await std::move(op_2);
    CO_ASSERT(a_connected && b_connected);

    // Rounds of a button, then a move numbered by its round; some rounds in bursts, some a
    // flush window apart, so moves leave both from the sender and from the session's flush.
    constexpr int kRounds = 120;
    asio::steady_timer pause(io);
    for (int k = 1; k <= kRounds; ++k) {
      Message::MouseButton button;
      button.down = k % 2 == 1;
      EXPECT_TRUE(a.net->peers().send(b.net->id(), Message(button)));
      Message::MouseMove move;
      move.x = k;
      move.y = 1;
      EXPECT_TRUE(a.net->peers().send(b.net->id(), Message(move)));
      if (k % 4 == 0) {
        pause.expires_after(std::chrono::milliseconds(k % 8 == 0 ? 5 : 1));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }

    int buttons = 0, moves = 0, overtaken = 0;
    double last_x = 0;
    while (buttons < kRounds || last_x < kRounds) {
      auto op = b.next<NetEvent::Message>(10s);
      auto got = co_await std::move(op);
      CO_ASSERT(got);
      if (got->message.get_if<Kind::MouseButton>()) {
        ++buttons;
      } else if (auto* m = got->message.get_if<Kind::MouseMove>()) {
        ++moves;
        // Move k was sent after button k.
        if (buttons < static_cast<int>(m->x)) ++overtaken;
        EXPECT_GT(m->x, last_x) << "an older move was delivered after a newer one";
        last_x = m->x;
      }
    }
    EXPECT_EQ(buttons, kRounds);
    EXPECT_GT(moves, 0);
    EXPECT_EQ(overtaken, 0);

    auto closing_a = a.close();
    co_await std::move(closing_a);
    auto closing_b = b.close();
    co_await std::move(closing_b);
  };
  run_body(io, body(), 60s);
}

}  // namespace
}  // namespace marrowvane_net
